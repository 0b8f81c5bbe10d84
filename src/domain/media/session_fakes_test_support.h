// Fakes of a web session and its WebRTC sessions for the media folder's tests: scripted attach,
// start and list failures, a remote description or none, and a record of the calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/media/webrtc/fake_peer_connection.h"
#include "domain/session/web_session.h"
#include "domain/session/webrtc_session.h"

namespace corvane::media::testing {

class FakeWebRTCSession final : public session::WebRTCSession {
 public:
  FakeWebRTCSession(std::string id, bool remote_description) : id_(std::move(id)) {
    if (remote_description) {
      EXPECT_TRUE(pc_->SetRemoteDescription({webrtc::SDPType::kOffer, "v=0\r\n"}));
    }
  }

  std::optional<base::Error> attach_error, start_error, detach_error;
  std::atomic<bool> sends_nothing{false};  // what SendsNothingOf answers for an attached stream

  base::Status AddICECandidate(const webrtc::ICECandidateInit&) override { return base::Ok(); }
  base::Status AttachMediaStream(const std::shared_ptr<stream::MediaStream>& s) override {
    std::lock_guard lock(mu_);
    calls_.push_back("attach");
    if (attach_error) return base::Fail(*attach_error);
    attached_.push_back(s);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  base::Status DetachMediaStream(const std::shared_ptr<stream::MediaStream>& s) override {
    std::lock_guard lock(mu_);
    calls_.push_back("detach");
    if (detach_error) return base::Fail(*detach_error);
    for (auto it = attached_.begin(); it != attached_.end(); ++it) {
      if (*it == s) {
        attached_.erase(it);
        return base::Ok();
      }
    }
    return base::Fail("stream not attached");
  }
  std::size_t GetAttachedStreamsCount() const override {
    std::lock_guard lock(mu_);
    return attached_.size();
  }
  const std::string& GetID() const override { return id_; }
  base::Status HandleICERestart() override { return base::Ok(); }
  bool IsMediaStarted() const override { return false; }
  base::Status OnRemoteDescriptionSet() override { return base::Ok(); }
  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const override { return pc_; }
  base::Status StartMediaStream(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("start");
    if (start_error) return base::Fail(*start_error);
    return base::Ok();
  }

  bool SendsNothingOf(const std::shared_ptr<stream::MediaStream>& s) const override {
    std::lock_guard lock(mu_);
    return sends_nothing && std::find(attached_.begin(), attached_.end(), s) != attached_.end();
  }

  base::Status Negotiate(const NegotiationStep& step) override {
    std::lock_guard lock(negotiation_mu_);
    return step(*pc_);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string id_;
  std::shared_ptr<webrtc::FakePeerConnection> pc_ = webrtc::FakePeerConnection::Make();
  mutable std::mutex mu_;
  std::mutex negotiation_mu_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<stream::MediaStream>> attached_;
};

class FakeWebSession final : public session::WebSession {
 public:
  explicit FakeWebSession(std::string id) : id_(std::move(id)) {}

  std::optional<base::Error> list_error;

  std::shared_ptr<FakeWebRTCSession> Add(const std::string& id, bool remote_description = true) {
    auto s = std::make_shared<FakeWebRTCSession>(id, remote_description);
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
    return s;
  }

  base::Status Close() override { return base::Ok(); }
  base::Status CloseWebRTCSession(const std::string&) override { return base::Ok(); }
  base::Result<std::shared_ptr<session::WebRTCSession>> CreateWebRTCSession() override {
    return base::Fail("not supported by the fake");
  }
  std::string GetID() const override { return id_; }
  std::string GetUserRole() const override { return "viewer"; }
  base::Result<std::shared_ptr<session::WebRTCSession>> GetWebRTCSession(const std::string& id) override {
    std::lock_guard lock(mu_);
    for (const auto& s : sessions_) {
      if (s->GetID() == id) return std::shared_ptr<session::WebRTCSession>(s);
    }
    return base::Fail("session not found");
  }
  base::Result<std::vector<std::shared_ptr<session::WebRTCSession>>> ListWebRTCSessions() override {
    std::lock_guard lock(mu_);
    if (list_error) return base::Fail(*list_error);
    return std::vector<std::shared_ptr<session::WebRTCSession>>(sessions_.begin(), sessions_.end());
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeWebRTCSession>> sessions_;
};

}  // namespace corvane::media::testing
