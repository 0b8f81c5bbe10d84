#include "interfaces/websocket/handlers/request_scheduler.h"

#include <utility>

namespace corvane::handlers {

RequestScheduler::RequestScheduler(Options options) : options_(options) {}

RequestScheduler::Submitted RequestScheduler::Submit(const std::string& session, Share share, Work work,
                                                     std::unique_ptr<ScheduledJob>& job, Time now,
                                                     std::vector<Ready>& ready) {
  const bool web = isWeb(session);
  if (!web) {
    share = Share::kCloud;
    if (!CloudHasRoom(work)) return {Admission::kNoRoom, 0};
  } else if (share == Share::kCloud) {
    share = Share::kOther;
  }
  auto lane = lanes_.find(session);
  if (web && (web_waiting_ >= options_.web_waiting ||
              (lane != lanes_.end() && lane->second.queue.size() >= options_.waiting_per_session)))
    return {Admission::kTooManyWaiting, 0};
  if (lane == lanes_.end()) lane = lanes_.try_emplace(session).first;
  const Id id = next_id_++;
  lane->second.queue.push_back({id, share, work, std::move(job)});
  if (web) {
    ++web_waiting_;
  } else if (work == Work::kBarrier) {
    ++cloud_others_;
  } else {
    ++cloud_requests_;
  }
  pump(lane, now, ready);
  eraseIfIdle(lane);  // all of it settled at once
  return {Admission::kQueued, id};
}

bool RequestScheduler::CloudHasRoom(Work work) const {
  return work == Work::kBarrier ? cloud_others_ < options_.cloud_others_admitted
                                : cloud_requests_ < options_.cloud_requests_admitted;
}

std::size_t RequestScheduler::Running(Share share) const {
  switch (share) {
    case Share::kViewer:
      return viewer_running_;
    case Share::kOther:
      return web_running_ - viewer_running_;
    case Share::kCloud:
      break;
  }
  std::size_t n = 0;
  for (const auto& [id, started] : started_)
    if (started.share == Share::kCloud && started.work == Work::kHandler && !started.expired) ++n;
  return n;
}

bool RequestScheduler::roomFor(Share share) const {
  const std::size_t web_room = options_.in_flight - options_.cloud_in_flight;
  if (web_running_ >= web_room) return false;
  return share != Share::kViewer || viewer_running_ < options_.viewer_in_flight;
}

void RequestScheduler::pump(LaneMap::iterator it, Time now, std::vector<Ready>& ready, bool served) {
  const bool web = isWeb(it->first);
  Lane& lane = it->second;
  while (!lane.queue.empty() && !lane.barrier && !lane.in_ring) {
    Queued& next = lane.queue.front();
    if (web || next.work == Work::kBarrier) {
      if (lane.running > 0) return;
    } else if (lane.running >= options_.cloud_in_flight) {
      return;
    }
    Ready out{next.id, Verdict::kStart, next.work, {}, nullptr};
    if (next.work == Work::kHandler) {
      const std::size_t lane_bound = web ? options_.stuck_per_session : options_.stuck_of_the_cloud;
      if (stuck_ >= options_.stuck || lane.stuck >= lane_bound) {
        out.verdict = Verdict::kTooManyStuck;
      } else if (web && (!roomFor(next.share) || (!served && !ring(next.share).empty()))) {
        lane.in_ring = true;
        ring(next.share).push_back({it->first, next_turn_++});
        return;
      }
    }
    served = false;
    out.job = std::move(next.job);
    if (out.verdict == Verdict::kTooManyStuck) {
      // Settled at once: it leaves the lane and the admission as if it had ended.
      if (!web) --cloud_requests_;
    } else {
      if (next.work == Work::kBarrier) {
        lane.barrier = true;
      } else {
        ++lane.running;
      }
      if (next.work == Work::kHandler) {
        out.deadline = now + options_.timeout;
        if (web) {
          ++web_running_;
          if (next.share == Share::kViewer) ++viewer_running_;
        }
      }
      started_.emplace(next.id, Started{it->first, next.share, next.work});
    }
    if (web) --web_waiting_;
    lane.queue.pop_front();
    ready.push_back(std::move(out));
  }
}

void RequestScheduler::serve(Time now, std::vector<Ready>& ready) {
  for (;;) {
    std::deque<Waiter>* pick = nullptr;
    for (Share share : {Share::kViewer, Share::kOther}) {
      auto& waiting = ring(share);
      if (waiting.empty() || !roomFor(share)) continue;
      if (!pick || waiting.front().turn < pick->front().turn) pick = &waiting;
    }
    if (!pick) return;
    const std::string session = std::move(pick->front().session);
    pick->pop_front();
    auto it = lanes_.find(session);
    if (it == lanes_.end()) continue;
    it->second.in_ring = false;
    pump(it, now, ready, /*served=*/true);
  }
}

// Frees the share and the lane's turn of a started envelope that ended or passed its deadline.
void RequestScheduler::release(const Started& started) {
  auto it = lanes_.find(started.session);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  if (started.work == Work::kBarrier) {
    lane.barrier = false;
    if (!isWeb(started.session)) --cloud_others_;
    return;
  }
  if (lane.running > 0) --lane.running;
  if (!isWeb(started.session)) {
    --cloud_requests_;
  } else if (started.work == Work::kHandler) {
    --web_running_;
    if (started.share == Share::kViewer) --viewer_running_;
  }
}

void RequestScheduler::Finished(Id id, Time now, std::vector<Ready>& ready) {
  auto found = started_.find(id);
  if (found == started_.end()) return;
  Started started = std::move(found->second);
  started_.erase(found);
  auto lane = lanes_.find(started.session);
  if (started.expired) {
    --stuck_;
    if (lane != lanes_.end()) --lane->second.stuck;
  } else {
    release(started);
  }
  if (lane == lanes_.end()) return;
  pump(lane, now, ready);
  serve(now, ready);
  // What was ready may have been this lane's last; look it up again, as serving may not erase.
  eraseIfIdle(lanes_.find(started.session));
}

bool RequestScheduler::Expire(Id id, Time now, std::vector<Ready>& ready) {
  auto found = started_.find(id);
  if (found == started_.end() || found->second.expired || found->second.work != Work::kHandler) return false;
  Started& started = found->second;
  started.expired = true;
  release(started);
  ++stuck_;
  auto lane = lanes_.find(started.session);
  if (lane == lanes_.end()) return true;
  ++lane->second.stuck;
  pump(lane, now, ready);
  serve(now, ready);
  return true;
}

void RequestScheduler::eraseIfIdle(LaneMap::iterator it) {
  if (it == lanes_.end()) return;
  const Lane& lane = it->second;
  if (lane.running == 0 && !lane.barrier && !lane.in_ring && lane.stuck == 0 && lane.queue.empty())
    lanes_.erase(it);
}

}  // namespace corvane::handlers
