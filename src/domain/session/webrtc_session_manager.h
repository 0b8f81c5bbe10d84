// The registry of one web session's WebRTC sessions: creates, finds, lists and closes them, tells
// listeners, and sweeps away every 30 seconds the sessions whose peer connection failed or closed,
// or did not connect within the connect limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "base/timer.h"
#include "domain/media/webrtc/peer_connection.h"
#include "domain/session/webrtc_session.h"
#include "domain/session/webrtc_session_places.h"
#include "infrastructure/logging/logger.h"

namespace corvane::session {

inline constexpr std::chrono::seconds kSweepInterval{30};
// A session whose peer connection has not been seen connected this long after its creation (its
// browser never answered, or went away during negotiation) is failed by the sweep.
inline constexpr std::chrono::seconds kConnectLimit{60};
// A create that finds no place takes back the places of the sessions that have not connected this
// long after their creation, whose browser has left (closed its connection: a page closed or
// reloaded), or whose connection is disconnected, failed or closed: such a session holds its place
// at most this long while another session needs it.
inline constexpr std::chrono::seconds kPlaceHold{10};

using WebRTCSessionCreatedListener = std::function<void(const std::shared_ptr<WebRTCSession>&)>;
using WebRTCSessionClosedListener = std::function<void(const std::string& session_id)>;
// Told that the manager holds no session any more.
using WebRTCSessionsGoneListener = std::function<void()>;

class WebRTCSessionManager {
 public:
  virtual ~WebRTCSessionManager() = default;

  // "webrtc-session-created-<n>".
  virtual std::string AddWebRTCSessionCreatedListener(WebRTCSessionCreatedListener listener) = 0;
  // Fails only with "session not found"; a failing close of the session is logged.
  virtual base::Status CloseWebRTCSession(const std::string& id) = 0;
  virtual base::Result<std::shared_ptr<WebRTCSession>> CreateWebRTCSession() = 0;
  virtual base::Result<std::shared_ptr<WebRTCSession>> GetWebRTCSession(const std::string& id) = 0;
  // In no fixed order; never fails.
  virtual base::Result<std::vector<std::shared_ptr<WebRTCSession>>> ListAllWebRTCSessions() = 0;
  // An unknown id is no error.
  virtual void RemoveWebRTCSessionCreatedListener(const std::string& id) = 0;
};

struct WebRTCSessionManagerOptions {
  // Default: the GStreamer stack (media::webrtc::DefaultPeerConnectionFactory), loaded and
  // initialised when the first session is made.
  std::shared_ptr<media::webrtc::PeerConnectionFactory> peer_connection_factory;
  // Default: DefaultPeerConnectionConfig (webrtc_config.h), read once by NewWebRTCSessionManager.
  std::optional<media::webrtc::PeerConnectionConfig> peer_connection_config;
  // Default: std::chrono::steady_clock::now. Used by the sessions' ICE restart rules.
  SessionClock clock;
  // Default: base::SharedTimerService(). Its clock also times the connect limit.
  std::shared_ptr<base::TimerService> sweep_timer;
  std::chrono::steady_clock::duration connect_limit = kConnectLimit;
  std::chrono::steady_clock::duration place_hold = kPlaceHold;
  // Sessions held at most by this manager (0: one).
  std::size_t max_sessions = kMaxWebRTCSessionsPerWebSession;
};

// Thread-safe. Listeners are called after the manager's lock is released, so they may call back
// into the manager; one that throws is logged and does not affect the others or the operation.
class DefaultWebRTCSessionManager final : public WebRTCSessionManager,
                                          public std::enable_shared_from_this<DefaultWebRTCSessionManager> {
 public:
  ~DefaultWebRTCSessionManager() override;

  std::string AddWebRTCSessionCreatedListener(WebRTCSessionCreatedListener listener) override;
  base::Status CloseWebRTCSession(const std::string& id) override;
  base::Result<std::shared_ptr<WebRTCSession>> CreateWebRTCSession() override;
  base::Result<std::shared_ptr<WebRTCSession>> GetWebRTCSession(const std::string& id) override;
  base::Result<std::vector<std::shared_ptr<WebRTCSession>>> ListAllWebRTCSessions() override;
  void RemoveWebRTCSessionCreatedListener(const std::string& id) override;

  // "webrtc-session-closed-<n>", from the same counter as the created listeners' ids. Closed
  // listeners hear of CloseWebRTCSession only, not of swept sessions or of Close().
  std::string AddWebRTCSessionClosedListener(WebRTCSessionClosedListener listener);
  void RemoveWebRTCSessionClosedListener(const std::string& id);

  // Called whenever a session's end (CloseWebRTCSession, the sweep, Close()) leaves the manager
  // empty, after that session's close, without the manager's lock and on the ending thread. One
  // listener; a new one replaces the old.
  void SetSessionsGoneListener(WebRTCSessionsGoneListener listener);

  // Takes every later session's place from `places` (the registry's pool shared by all web
  // sessions), from the viewers' share when `viewer`; none, the default, bounds only this
  // manager's own count. Set before the first create.
  void SetPlaces(WebRTCSessionPlaces places, bool viewer = false);

  // Closes the sessions past their hold (kPlaceHold): not connected that long after creation, or
  // whose browser has left, or disconnected, failed or closed now. Like the sweep, it tells the gone listener
  // and not the closed listeners. Returns how many it closed.
  std::size_t ReclaimPlaces();

  // Ends the sweep, waits for the closes of swept sessions and closes every session; returns the
  // last close failure. A second call
  // succeeds at once. Sessions can still be created and closed afterwards, without a sweep.
  base::Status Close();

 private:
  friend std::shared_ptr<DefaultWebRTCSessionManager> NewWebRTCSessionManager(
      const logging::Logger& logger, WebRTCSessionManagerOptions options);
  DefaultWebRTCSessionManager() = default;

  void cleanupStaleSessions();
  void notifyCreated(const std::map<std::string, WebRTCSessionCreatedListener>& listeners,
                     const std::shared_ptr<WebRTCSession>& session) const;
  void notifyClosed(const std::map<std::string, WebRTCSessionClosedListener>& listeners,
                    const std::string& session_id) const;
  void stopSweep();
  // Tells the gone listener when no session is left.
  void notifyIfEmpty() const;

  struct Entry {
    std::shared_ptr<WebRTCSession> session;
    base::TimerService::TimePoint created;
    bool connected = false;  // seen connected (or disconnected, which follows connected) by a sweep
    // Its place in the shared pool (empty without one); moved along to the session's close.
    WebRTCSessionPlaces::Place place;
  };

  logging::Logger logger_;
  WebRTCSessionOptions session_options_;
  std::shared_ptr<base::TimerService> sweep_timer_;
  std::chrono::steady_clock::duration connect_limit_ = kConnectLimit;
  std::chrono::steady_clock::duration place_hold_ = kPlaceHold;
  std::size_t max_sessions_ = kMaxWebRTCSessionsPerWebSession;

  // Serialises CreateWebRTCSession; held while a peer connection is built, never by a callback.
  std::mutex create_mu_;
  mutable std::shared_mutex mutex_;  // guards the three maps, the counter, gone_listener_ and places_
  std::optional<WebRTCSessionPlaces> places_;
  bool viewer_ = false;
  std::optional<std::uint64_t> reclaimer_id_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, WebRTCSessionCreatedListener> session_created_listeners_;
  std::map<std::string, WebRTCSessionClosedListener> session_closed_listeners_;
  std::uint64_t listener_id_counter_ = 0;
  WebRTCSessionsGoneListener gone_listener_;

  // The closes of swept sessions; joined by Close() and the destructor.
  base::TaskGroup cleanup_tasks_{"webrtc-session-cleanup"};

  std::mutex sweep_mutex_;  // guards the registration
  std::optional<base::TimerService::ID> sweep_id_;
};

// Builds the manager with empty maps and registers its sweep at once.
std::shared_ptr<DefaultWebRTCSessionManager> NewWebRTCSessionManager(
    const logging::Logger& logger, WebRTCSessionManagerOptions options = {});

}  // namespace corvane::session
