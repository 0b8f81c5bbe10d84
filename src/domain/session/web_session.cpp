#include "domain/session/web_session.h"

#include <mutex>

#include "domain/session/webrtc_session.h"
#include "domain/session/webrtc_session_manager.h"

namespace corvane::session {

const base::Error& ErrWebSessionNotFound() {
  static const base::Error err = base::Error::Sentinel("web session not found");
  return err;
}

WebRTCSessionManagerFactory DefaultWebRTCSessionManagerFactory() {
  return [](const logging::Logger& logger) { return NewWebRTCSessionManager(logger); };
}

DefaultWebSession::DefaultWebSession(logging::Logger logger, std::string id, std::string role,
                                     std::shared_ptr<DefaultWebRTCSessionManager> manager)
    : logger_(std::move(logger)),
      ID_(std::move(id)),
      UserRole_(role.empty() ? std::string(kDefaultUserRole) : std::move(role)),
      webRTCSessionManager_(std::move(manager)) {}

std::shared_ptr<DefaultWebSession> NewWebSession(const logging::Logger& logger, const std::string& id,
                                                 const std::string& role,
                                                 const WebRTCSessionManagerFactory& make_manager) {
  auto manager = make_manager ? make_manager(logger) : NewWebRTCSessionManager(logger);
  const auto session_logger = logger.WithField("web_session_id", id);
  auto session = std::make_shared<DefaultWebSession>(session_logger, id, role, std::move(manager));
  session_logger.WithField("user_role", session->GetUserRole()).Info("Web session created with role");
  return session;
}

base::Status DefaultWebSession::Close() {
  logger_.Debug("closing web session");
  auto sessions = ListWebRTCSessions();
  if (!sessions) return base::Fail(base::Wrap(sessions.error(), "failed to list sessions for cleanup"));

  base::Status result = base::Ok();
  for (const auto& s : *sessions) {
    const std::string id = s->GetID();
    if (auto ok = CloseWebRTCSession(id); !ok) {
      logger_.WithError(ok.error()).WithField("webrtc_session_id", id).Warn("failed to close WebRTC session");
      result = ok;
    }
  }
  // The manager goes with its web session: its sweep stops and sessions made since the listing
  // are closed too.
  if (auto ok = webRTCSessionManager_->Close(); !ok) {
    logger_.WithError(ok.error()).Warn("failed to close WebRTC session manager");
    result = ok;
  }
  logger_.Info("web session closed");
  return result;
}

base::Status DefaultWebSession::CloseWebRTCSession(const std::string& id) {
  return webRTCSessionManager_->CloseWebRTCSession(id);
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebSession::CreateWebRTCSession() {
  auto made = webRTCSessionManager_->CreateWebRTCSession();
  if (!made) return base::Fail(base::Wrap(made.error(), "failed to create WebRTC session"));
  logger_.WithField("webrtc_session_id", (*made)->GetID()).Info("WebRTC session created");
  return made;
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebSession::GetWebRTCSession(const std::string& id) {
  return webRTCSessionManager_->GetWebRTCSession(id);
}

base::Result<std::vector<std::shared_ptr<WebRTCSession>>> DefaultWebSession::ListWebRTCSessions() {
  return webRTCSessionManager_->ListAllWebRTCSessions();
}

DefaultWebSessionManager::DefaultWebSessionManager(logging::Logger logger,
                                                   WebRTCSessionManagerFactory make_manager)
    : logger_(logger.WithField("component", "web_session_manager")),
      make_manager_(make_manager ? std::move(make_manager) : DefaultWebRTCSessionManagerFactory()) {}

std::shared_ptr<WebSession> DefaultWebSessionManager::GetExistingSession(const std::string& id) {
  std::shared_lock lock(mutex_);
  auto it = webSessions_.find(id);
  return it == webSessions_.end() ? nullptr : it->second;
}

std::shared_ptr<WebSession> DefaultWebSessionManager::GetSession(const std::string& id) {
  if (auto existing = GetExistingSession(id)) return existing;
  return registerSession(id, kDefaultUserRole);
}

std::shared_ptr<WebSession> DefaultWebSessionManager::CreateSession(const std::string& id,
                                                                    const std::string& role) {
  if (auto existing = GetExistingSession(id)) {
    logger_.WithField("session_id", id).Debug("Session already exists");
    return existing;
  }
  return registerSession(id, role);
}

std::shared_ptr<WebSession> DefaultWebSessionManager::registerSession(const std::string& id,
                                                                      const std::string& role) {
  std::shared_ptr<WebSession> session;
  {
    std::unique_lock lock(mutex_);
    if (auto it = webSessions_.find(id); it != webSessions_.end()) return it->second;
    session = NewWebSession(logger_, id, role, make_manager_);
    webSessions_.emplace(id, session);
  }
  logger_.WithField("session_id", id).WithField("user_role", role).Info("web session created with role");
  return session;
}

base::Status DefaultWebSessionManager::CloseSession(const std::string& id) {
  std::shared_ptr<WebSession> session;
  {
    std::unique_lock lock(mutex_);
    auto it = webSessions_.find(id);
    if (it == webSessions_.end()) return base::Fail(ErrWebSessionNotFound());
    session = std::move(it->second);
    webSessions_.erase(it);
  }
  auto closed = session->Close();
  if (!closed)
    logger_.WithError(closed.error()).WithField("session_id", id).Error("failed to close web session");
  logger_.WithField("session_id", id).Info("web session closed and removed");
  return closed;
}

base::Result<std::vector<std::shared_ptr<WebSession>>> DefaultWebSessionManager::ListSessions() {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<WebSession>> out;
  out.reserve(webSessions_.size());
  for (const auto& [id, s] : webSessions_) out.push_back(s);
  return out;
}

}  // namespace corvane::session
