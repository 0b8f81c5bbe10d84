// Web sessions: one per remote browser client as the cloud knows it, found by the cloud's session
// id, each holding the client's role and its own registry of WebRTC sessions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "infrastructure/logging/logger.h"

namespace corvane::session {

class WebRTCSession;
class DefaultWebRTCSessionManager;

// The role of a client created without one.
inline constexpr const char* kDefaultUserRole = "viewer";

// "web session not found"
const base::Error& ErrWebSessionNotFound();

// One remote browser client. Thread-safe.
class WebSession {
 public:
  virtual ~WebSession() = default;
  // Closes every WebRTC session of the client, then the client's WebRTC session manager (its
  // sweep stops). Returns the last failure of a session's close.
  virtual base::Status Close() = 0;
  // "session not found" for an id the client does not hold.
  virtual base::Status CloseWebRTCSession(const std::string& id) = 0;
  virtual base::Result<std::shared_ptr<WebRTCSession>> CreateWebRTCSession() = 0;
  virtual std::string GetID() const = 0;
  virtual std::string GetUserRole() const = 0;
  // "session not found" for an id the client does not hold.
  virtual base::Result<std::shared_ptr<WebRTCSession>> GetWebRTCSession(const std::string& id) = 0;
  virtual base::Result<std::vector<std::shared_ptr<WebRTCSession>>> ListWebRTCSessions() = 0;
};

// Builds the WebRTC session manager of a new web session from the registry's logger. Tests
// give one with a fake peer connection or a manual sweep timer.
using WebRTCSessionManagerFactory =
    std::function<std::shared_ptr<DefaultWebRTCSessionManager>(const logging::Logger& logger)>;

// The production manager: real peer connections and the shared 30-second sweep.
WebRTCSessionManagerFactory DefaultWebRTCSessionManagerFactory();

class DefaultWebSession final : public WebSession {
 public:
  DefaultWebSession(logging::Logger logger, std::string id, std::string role,
                    std::shared_ptr<DefaultWebRTCSessionManager> manager);

  base::Status Close() override;
  base::Status CloseWebRTCSession(const std::string& id) override;
  base::Result<std::shared_ptr<WebRTCSession>> CreateWebRTCSession() override;
  std::string GetID() const override { return ID_; }
  std::string GetUserRole() const override { return UserRole_; }
  base::Result<std::shared_ptr<WebRTCSession>> GetWebRTCSession(const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<WebRTCSession>>> ListWebRTCSessions() override;

  const std::shared_ptr<DefaultWebRTCSessionManager>& WebRTCSessionManager() const {
    return webRTCSessionManager_;
  }

 private:
  logging::Logger logger_;
  const std::string ID_;
  const std::string UserRole_;
  std::shared_ptr<DefaultWebRTCSessionManager> webRTCSessionManager_;
};

// `logger` is the registry's; an empty role becomes "viewer". The manager's sweep starts at once.
std::shared_ptr<DefaultWebSession> NewWebSession(const logging::Logger& logger, const std::string& id,
                                                 const std::string& role,
                                                 const WebRTCSessionManagerFactory& make_manager = {});

// The registry of web sessions, published as "webSessionManager". Thread-safe.
class WebSessionManager {
 public:
  virtual ~WebSessionManager() = default;
  // Removes the entry, then closes the web session: the entry is gone even when the close fails.
  // "web session not found" for an id that is not registered.
  virtual base::Status CloseSession(const std::string& id) = 0;
  // The registered web session of that id unchanged (its role is kept), else a new one with
  // `role` ("viewer" when empty). Concurrent calls for one id all get the same object.
  virtual std::shared_ptr<WebSession> CreateSession(const std::string& id, const std::string& role) = 0;
  // The registered web session of that id, else a new "viewer" one.
  virtual std::shared_ptr<WebSession> GetSession(const std::string& id) = 0;
  // The registered web session of that id, or nullptr; never registers one.
  virtual std::shared_ptr<WebSession> GetExistingSession(const std::string& id) = 0;
  // Every registered web session, in no fixed order; never fails.
  virtual base::Result<std::vector<std::shared_ptr<WebSession>>> ListSessions() = 0;
};

class DefaultWebSessionManager final : public WebSessionManager {
 public:
  // `logger` is the provider's; "component" = "web_session_manager" is added here.
  explicit DefaultWebSessionManager(logging::Logger logger, WebRTCSessionManagerFactory make_manager = {});

  base::Status CloseSession(const std::string& id) override;
  std::shared_ptr<WebSession> CreateSession(const std::string& id, const std::string& role) override;
  std::shared_ptr<WebSession> GetSession(const std::string& id) override;
  std::shared_ptr<WebSession> GetExistingSession(const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<WebSession>>> ListSessions() override;

 private:
  std::shared_ptr<WebSession> registerSession(const std::string& id, const std::string& role);

  logging::Logger logger_;
  WebRTCSessionManagerFactory make_manager_;
  mutable std::shared_mutex mutex_;  // guards webSessions_
  std::map<std::string, std::shared_ptr<WebSession>> webSessions_;
};

}  // namespace corvane::session
