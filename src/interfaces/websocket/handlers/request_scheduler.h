// Who of the received requests runs when: the order of each web session's envelopes, the shares
// of the room for request handlers, the deadlines, the bound on handlers stuck past them, and the
// admission of what waits. Pure logic: no threads, no clock (time is passed in), no service look-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::handlers {

// How long a request handler may run before the caller is answered "TIMEOUT".
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Request handlers running within their deadline, at most, over every web session and the
// cloud's own; a handler past its deadline no longer counts.
inline constexpr std::size_t kMaxRequestsInFlight = 64;
// Of those, kept for the cloud's own requests (envelopes without a session id), which run side by
// side up to this many; the web sessions share the rest, each running one envelope at a time.
inline constexpr std::size_t kCloudRequestsInFlight = 16;
inline constexpr std::size_t kWebRequestsInFlight = kMaxRequestsInFlight - kCloudRequestsInFlight;
// Of the web sessions' room, the most that the sessions of the role "viewer" hold together; the
// rest is kept for the other roles.
inline constexpr std::size_t kViewerRequestsInFlight = 32;
// Envelopes waiting behind a web session's running one, at most per session, and over every web
// session: a request past either is answered "TOO_MANY_REQUESTS" at once and an event is dropped,
// so web sessions never stop the link's reads.
inline constexpr std::size_t kMaxWaitingPerSession = 8;
inline constexpr std::size_t kMaxWebWaiting = 1024;
// The cloud's own requests admitted and not yet settled (running or waiting), and its other
// envelopes; the next one waits for room, so only the cloud's own flood slows the link's reads.
inline constexpr std::size_t kMaxRequestsAdmitted = 1024;
inline constexpr std::size_t kMaxEventsInFlight = 1024;
// Handlers still running past their deadline (each keeps its worker), at most in all, per web
// session, and of the cloud's own: beyond its bound, a request that needs a handler is answered
// "TOO_MANY_REQUESTS" at once until one of them ends, so never-ending handlers cannot grow the
// threads without limit, and one session's cannot use up the others' room.
inline constexpr std::size_t kMaxStuckHandlers = 2 * kMaxRequestsInFlight;
inline constexpr std::size_t kMaxStuckPerSession = 16;
inline constexpr std::size_t kMaxStuckOfTheCloud = 2 * kCloudRequestsInFlight;
// The error code of the refusals above.
inline constexpr std::string_view kTooManyRequests = "TOO_MANY_REQUESTS";

// Whose room a request takes: the cloud's own, a viewer's web session, or a web session of any
// other role.
enum class Share { kCloud, kViewer, kOther };

// What an envelope needs: a request handler (a worker and a share of the room), a request
// answered at once without one (an unknown action), or another kind of envelope, which runs
// alone in its session (a barrier).
enum class Work { kHandler, kInline, kBarrier };

// What the caller queues with an envelope and gets back when it may start.
struct ScheduledJob {
  virtual ~ScheduledJob() = default;
};

struct SchedulerOptions {
  std::size_t in_flight = kMaxRequestsInFlight;
  std::size_t cloud_in_flight = kCloudRequestsInFlight;
  std::size_t viewer_in_flight = kViewerRequestsInFlight;
  std::size_t waiting_per_session = kMaxWaitingPerSession;
  std::size_t web_waiting = kMaxWebWaiting;
  std::size_t cloud_requests_admitted = kMaxRequestsAdmitted;
  std::size_t cloud_others_admitted = kMaxEventsInFlight;
  std::size_t stuck = kMaxStuckHandlers;
  std::size_t stuck_per_session = kMaxStuckPerSession;
  std::size_t stuck_of_the_cloud = kMaxStuckOfTheCloud;
  std::chrono::nanoseconds timeout = kRequestTimeout;
};

// A web session (a non-empty session id) runs one envelope at a time in the order received, each
// until it ends or, for a request handler, until its deadline. The cloud's own lane (the empty id)
// runs its requests side by side up to cloud_in_flight, and a barrier of it once its earlier
// requests have ended, holding back everything after it.
//
// Handlers of web sessions hold at most in_flight - cloud_in_flight at once, those of viewers'
// sessions at most viewer_in_flight of them. A web session whose next handler finds its share
// taken, or other sessions already waiting for that share, waits in turn: free room goes
// round-robin over the waiting sessions in the order they began to wait, and a session whose
// handler ended goes behind them, so no session's later requests run ahead of another's first.
// Requests answered without a handler and barriers take no share.
//
// Admission: a web session may have waiting_per_session envelopes queued behind its running one,
// all of them together web_waiting; past that Submit refuses (the caller answers
// "TOO_MANY_REQUESTS"). The cloud's own are refused only for room (kNoRoom), so that the caller
// waits and offers again once CloudHasRoom.
//
// Deadlines: a handler's deadline is its start plus `timeout`; the caller calls Expire when it
// passes (or at a stop), and the handler's share is free from then on while it is counted stuck
// until Finished. A handler whose start finds the stuck bound reached (in all, or of its lane) is
// given back as kTooManyStuck instead of started.
//
// Every call appends what may start now to `ready`, in the order to start it. Not thread-safe.
class RequestScheduler {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Id = std::uint64_t;
  using Options = SchedulerOptions;

  enum class Admission { kQueued, kTooManyWaiting, kNoRoom };
  enum class Verdict { kStart, kTooManyStuck };
  struct Ready {
    Id id = 0;
    Verdict verdict = Verdict::kStart;
    Work work = Work::kHandler;
    Time deadline{};  // of a started handler
    std::unique_ptr<ScheduledJob> job;
  };
  struct Submitted {
    Admission admission = Admission::kQueued;
    Id id = 0;
  };

  explicit RequestScheduler(Options options = {});

  // Queues `job` (taken only when queued) in `session`'s lane. `share` is that of the session's
  // role; the empty session is the cloud's whatever `share` says.
  Submitted Submit(const std::string& session, Share share, Work work, std::unique_ptr<ScheduledJob>& job,
                   Time now, std::vector<Ready>& ready);
  // The started envelope `id` has ended (for a handler: it returned). Unknown ids are ignored.
  void Finished(Id id, Time now, std::vector<Ready>& ready);
  // The running handler `id` reached its deadline. False when it is not running within one.
  bool Expire(Id id, Time now, std::vector<Ready>& ready);

  // Whether the cloud's own lane would take one more envelope of the kind.
  bool CloudHasRoom(Work work) const;

  std::size_t Running(Share share) const;
  std::size_t Stuck() const { return stuck_; }
  std::size_t WebWaiting() const { return web_waiting_; }
  // Lanes held (a lane goes once it is idle).
  std::size_t Lanes() const { return lanes_.size(); }

 private:
  struct Queued {
    Id id;
    Share share;
    Work work;
    std::unique_ptr<ScheduledJob> job;
  };
  struct Lane {
    std::deque<Queued> queue;
    std::size_t running = 0;  // requests started, not ended nor past their deadline
    bool barrier = false;     // a barrier runs
    bool in_ring = false;     // waits for a share
    std::size_t stuck = 0;
  };
  struct Started {
    std::string session;
    Share share;
    Work work;
    bool expired = false;
  };
  struct Waiter {
    std::string session;
    std::uint64_t turn;
  };
  using LaneMap = std::unordered_map<std::string, Lane>;

  static bool isWeb(const std::string& session) { return !session.empty(); }
  bool roomFor(Share share) const;
  std::deque<Waiter>& ring(Share share) { return share == Share::kViewer ? viewers_ : others_; }
  // Starts what the lane may start now; `served` when the lane was just given its turn.
  void pump(LaneMap::iterator lane, Time now, std::vector<Ready>& ready, bool served = false);
  // Gives free room to the waiting sessions in turn.
  void serve(Time now, std::vector<Ready>& ready);
  void release(const Started& started);
  void eraseIfIdle(LaneMap::iterator lane);

  Options options_;
  LaneMap lanes_;
  std::unordered_map<Id, Started> started_;
  std::deque<Waiter> viewers_;
  std::deque<Waiter> others_;
  Id next_id_ = 1;
  std::uint64_t next_turn_ = 0;
  std::size_t web_running_ = 0;
  std::size_t viewer_running_ = 0;
  std::size_t web_waiting_ = 0;
  std::size_t cloud_requests_ = 0;  // admitted: queued or running within the deadline
  std::size_t cloud_others_ = 0;
  std::size_t stuck_ = 0;
};

}  // namespace corvane::handlers
