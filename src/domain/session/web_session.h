// Web sessions: one per remote browser client as the cloud knows it, found by the cloud's session
// id, each holding the client's role and its own registry of WebRTC sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "base/timer.h"
#include "domain/session/webrtc_session_places.h"
#include "infrastructure/logging/logger.h"

namespace corvane::session {

class WebRTCSession;
class DefaultWebRTCSessionManager;

// The read-only role: it may watch, never change the device.
inline constexpr const char* kViewerRole = "viewer";
// The role of a client created without one.
inline constexpr const char* kDefaultUserRole = kViewerRole;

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

  DefaultWebRTCSessionManager& WebRTCSessionManager() const { return *webrtc_session_manager_; }

 private:
  logging::Logger logger_;
  const std::string ID_;
  const std::string UserRole_;
  // The web session's own; shared only with its sweep and close callbacks, which hold it weakly.
  const std::shared_ptr<DefaultWebRTCSessionManager> webrtc_session_manager_;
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

// A web session that holds no WebRTC session, stream or shell and has seen no message for this
// long is released.
inline constexpr std::chrono::minutes kWebSessionIdleTimeout{10};
// Web sessions held at most; a new one beyond it releases the least recently active ones that are
// not in use, passing over any number in use. When every other one is in use, the new one itself
// is released at once: the cap always holds.
inline constexpr std::size_t kMaxWebSessions = 256;

struct WebSessionManagerOptions {
  std::chrono::steady_clock::duration idle_timeout = kWebSessionIdleTimeout;
  std::size_t max_sessions = kMaxWebSessions;
  // WebRTC sessions held at most by all web sessions together (each one's own bound is its
  // manager's).
  std::size_t max_webrtc_sessions = kMaxWebRTCSessions;
  // Of those, what the web sessions of the role "viewer" hold at most together.
  std::size_t max_viewer_webrtc_sessions = kMaxViewerWebRTCSessions;
  // Default: base::SystemClock() and base::SharedTimerService().
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<base::TimerService> timer;
};

// Whether something outside the web session (a stream, a shell) still belongs to the client of
// that id. Called without the registry's lock.
using WebSessionInUse = std::function<bool(const std::string& id)>;
// Ends what a client's viewing left behind (its stream sessions) once it cannot watch any more.
using WebSessionViewerGone = std::function<void(const std::string& id)>;

// Releasing: a web session is removed and closed when it has been idle for the idle time (no
// look-up, creation or message for its id) and is not in use (no WebRTC session, and the in-use
// check says no), and when a new one would pass the cap. The role of a released web session is
// remembered (for the newest few released ids), and GetExistingSession brings the web session
// back with that role, so that a read-only client stays read-only after an idle spell.
class DefaultWebSessionManager final : public WebSessionManager,
                                       public std::enable_shared_from_this<DefaultWebSessionManager> {
 public:
  // `logger` is the provider's; "component" = "web_session_manager" is added here.
  explicit DefaultWebSessionManager(logging::Logger logger, WebRTCSessionManagerFactory make_manager = {},
                                    WebSessionManagerOptions options = {});
  ~DefaultWebSessionManager() override;

  base::Status CloseSession(const std::string& id) override;
  std::shared_ptr<WebSession> CreateSession(const std::string& id, const std::string& role) override;
  std::shared_ptr<WebSession> GetSession(const std::string& id) override;
  std::shared_ptr<WebSession> GetExistingSession(const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<WebSession>>> ListSessions() override;

  // Installs the check of what else belongs to a client; none means nothing else does.
  void SetInUse(WebSessionInUse in_use);
  // Installs what runs, for a registered web session, when its last WebRTC session has ended
  // (closed, swept as failed or closed, or never connected), and after a web session is released
  // or closed (unless its id has been registered again meanwhile). Called without the registry's
  // lock on the thread that ended the session; it may call the registry.
  void SetViewerGone(WebSessionViewerGone viewer_gone);
  // Releases every idle web session that is not in use; the periodic sweep runs it too. Returns
  // how many were released.
  std::size_t ReleaseIdle();
  std::size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<WebSession> session;
    base::Clock::Monotonic last_active;
  };
  // (last activity, id) of every entry: the least recently active first.
  using UseIndex = std::set<std::pair<base::Clock::Monotonic, std::string>>;

  std::shared_ptr<WebSession> registerSession(const std::string& id, const std::string& role);
  void touch(const std::string& id);
  // REQUIRES: mutex_ held for writing. Moves the entry's last activity to `now` in the index too.
  void setActive(std::map<std::string, Entry>::iterator it, base::Clock::Monotonic now);
  // Marks an in-use entry passed over by the trim as active now, so that later trims find the idle
  // ones first; only when it is still `session`, last active at `seen`.
  void passOver(const std::string& id, WebSession& session, base::Clock::Monotonic seen);
  bool inUse(const std::string& id, WebSession& session) const;
  // Removes `id` when its entry is still `session` and was last active at `seen`, then closes it
  // outside the lock and remembers its role.
  bool release(const std::string& id, WebSession& session, base::Clock::Monotonic seen, const char* why);
  void trimToCap();
  void startSweep();
  // The gone listener of the WebRTC session manager of `session`.
  void webRTCSessionsGone(const std::string& id, const std::weak_ptr<WebSession>& session);
  // After the close of a web session that has left the table.
  void viewerGoneAfterClose(const std::string& id);

  logging::Logger logger_;
  WebRTCSessionManagerFactory make_manager_;
  WebSessionManagerOptions options_;
  // guards web_sessions_, by_use_, released_, released_order_, in_use_, viewer_gone_
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> web_sessions_;
  UseIndex by_use_;
  // Roles of released web sessions, at most options_.max_sessions, oldest first in released_order_.
  std::map<std::string, std::string> released_;
  std::deque<std::string> released_order_;
  WebSessionInUse in_use_;
  WebSessionViewerGone viewer_gone_;
  // The places every web session's WebRTC sessions take.
  const WebRTCSessionPlaces webrtc_places_;

  std::mutex sweep_mutex_;  // guards sweep_id_
  std::optional<base::TimerService::ID> sweep_id_;
  // The sweep's releases.
  base::TaskGroup release_tasks_{"web-session-release"};
};

}  // namespace corvane::session
