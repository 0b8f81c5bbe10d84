// Test helpers for the WebRTC session tests: a clock moved by hand, and a media stream that
// records its readers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "domain/media/stream/media_stream.h"
#include "domain/media/stream/test_support.h"
#include "domain/session/webrtc_session.h"

namespace corvane::session::testing {

using media::testing::TestLog;

class FakeTime {
 public:
  SessionClock Clock() {
    return [state = state_] {
      std::lock_guard lock(state->mu);
      return state->now;
    };
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(state_->mu);
    state_->now += d;
  }

 private:
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A real media stream behind a recorder of the readers added, removed and started.
class RecordingStream final : public media::stream::MediaStream {
 public:
  using MC = media::stream::MediaConsumer;

  explicit RecordingStream(std::shared_ptr<media::stream::MediaStream> inner,
                           std::shared_ptr<const media::description::Session> description = nullptr)
      : inner_(std::move(inner)), description_(std::move(description)) {}

  // Readers registered now.
  std::size_t Readers() const {
    std::lock_guard lock(mu_);
    return readers_.size();
  }
  std::size_t AddCalls() const {
    std::lock_guard lock(mu_);
    return adds_;
  }
  std::vector<std::shared_ptr<MC>> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  std::size_t StartCalls() const {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // Waits (bounded) until `n` starts have been asked for.
  bool WaitForStarts(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_.size() >= n; });
  }
  media::stream::MediaStream& Inner() { return *inner_; }

  void AddConsumer(const std::shared_ptr<MC>& c) override {
    {
      std::lock_guard lock(mu_);
      readers_.insert(c.get());
      added_.push_back(c);
      ++adds_;
    }
    inner_->AddConsumer(c);
  }
  void RemoveConsumer(const std::shared_ptr<MC>& c) override {
    inner_->RemoveConsumer(c);
    std::lock_guard lock(mu_);
    readers_.erase(c.get());
  }
  void StartConsumer(const base::Context& ctx, const std::shared_ptr<MC>& c) override {
    inner_->StartConsumer(ctx, c);
    std::lock_guard lock(mu_);
    starts_.push_back(c.get());
    cv_.notify_all();
  }
  std::shared_ptr<const media::description::Session> GetDescription() const override {
    return description_ ? description_ : inner_->GetDescription();
  }

  void AddBytesReceived(std::uint64_t n) override { inner_->AddBytesReceived(n); }
  void AddBytesSent(std::uint64_t n) override { inner_->AddBytesSent(n); }
  void AddRTCPBytesReceived(std::uint64_t n) override { inner_->AddRTCPBytesReceived(n); }
  void AddRTCPBytesSent(std::uint64_t n) override { inner_->AddRTCPBytesSent(n); }
  std::uint64_t BytesReceived() const override { return inner_->BytesReceived(); }
  std::uint64_t BytesSent() const override { return inner_->BytesSent(); }
  void Close() override { inner_->Close(); }
  std::shared_ptr<media::stream::ErrorQueue> ConsumerError(const std::shared_ptr<MC>& c) const override {
    return inner_->ConsumerError(c);
  }
  std::vector<std::shared_ptr<media::format::Format>> ConsumerFormats(
      const std::shared_ptr<MC>& c) const override {
    return inner_->ConsumerFormats(c);
  }
  const media::stream::MediaStreamID& GetID() const override { return inner_->GetID(); }
  void ProcessMediaUnit(const media::description::Media* m, const media::format::Format* f,
                        std::shared_ptr<media::unit::Unit> u) override {
    inner_->ProcessMediaUnit(m, f, std::move(u));
  }
  void ProcessRTCPPacket(const media::description::Media* m,
                         const std::shared_ptr<const media::rtcp::Packet>& p) override {
    inner_->ProcessRTCPPacket(m, p);
  }
  void ProcessRTPPacket(const media::description::Media* m, const media::format::Format* f,
                        media::rtp::Packet p, media::unit::Time ntp, std::int64_t pts) override {
    inner_->ProcessRTPPacket(m, f, std::move(p), ntp, pts);
  }
  std::uint64_t RTCPBytesReceived() const override { return inner_->RTCPBytesReceived(); }
  std::uint64_t RTCPBytesSent() const override { return inner_->RTCPBytesSent(); }
  base::Status SendRTCPPacket(const media::description::Media* m,
                              const std::shared_ptr<const media::rtcp::Packet>& p) override {
    return inner_->SendRTCPPacket(m, p);
  }
  void WaitForActiveConsumer() override { inner_->WaitForActiveConsumer(); }
  bool MarkUnsendable(const media::description::Media* media) override {
    return inner_->MarkUnsendable(media);
  }
  bool NothingSendable() const override { return inner_->NothingSendable(); }
  void RequestKeyFrame(const media::description::Media* media) override { inner_->RequestKeyFrame(media); }

 private:
  std::shared_ptr<media::stream::MediaStream> inner_;
  std::shared_ptr<const media::description::Session> description_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<const MC*> readers_;
  std::vector<std::shared_ptr<MC>> added_;
  std::size_t adds_ = 0;
  std::vector<const MC*> starts_;
};

// A description with one H.264 video and one PCMU audio media: two consumers, two tracks.
inline std::shared_ptr<media::description::Session> VideoAndAudio() {
  auto session = std::make_shared<media::description::Session>();
  auto h264 = std::make_shared<media::format::H264>();
  h264->payload_type = 96;
  h264->packetization_mode = 1;
  auto pcmu = std::make_shared<media::format::G711>();
  pcmu->payload_type = 0;
  pcmu->mulaw = true;
  pcmu->sample_rate = 8000;
  pcmu->channel_count = 1;
  auto v = std::make_shared<media::description::Media>();
  v->type = "video";
  v->formats = {h264};
  auto a = std::make_shared<media::description::Media>();
  a->type = "audio";
  a->formats = {pcmu};
  session->medias = {v, a};
  return session;
}

}  // namespace corvane::session::testing
