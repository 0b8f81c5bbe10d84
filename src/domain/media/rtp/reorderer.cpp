#include "domain/media/rtp/reorderer.h"

#include <algorithm>
#include <iterator>

namespace corvane::media::rtp {

namespace {

// Distance from `from` forward to `to` in 16-bit serial order, negative when `to` lies before.
int Distance(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

Reorderer::Options Reorderer::ByCount() {
  return {.max_held = kMaxHeld,
          .max_wait = std::nullopt,
          .min_wait = std::nullopt,
          .jump_to_restart = kJumpToRestart,
          .behind_to_restart = 1,
          .late_run_to_restart = kLateRunToRestart,
          .restart_on_new_ssrc = true};
}

Reorderer::Options Reorderer::ByTime() {
  Options o = ByTime(kMaxWait);
  o.min_wait = kMinWait;
  return o;
}

Reorderer::Options Reorderer::ForSocket() {
  Options o = ByTime();
  o.behind_to_restart = 1;
  o.late_run_to_restart = kLateRunToRestart;
  o.restart_on_new_ssrc = true;
  return o;
}

Reorderer::Options Reorderer::ByTime(std::chrono::nanoseconds wait) {
  return {.max_held = kWindow - 1,
          .max_wait = wait,
          .min_wait = std::nullopt,
          .jump_to_restart = kWindow,
          .behind_to_restart = kWindow + 1,
          .late_run_to_restart = 1,
          .restart_on_new_ssrc = false};
}

Reorderer::Reorderer(Options options) : options_(options) {
  options_.jump_to_restart = std::clamp(options_.jump_to_restart, 1, 1 << 15);
  options_.behind_to_restart = std::clamp(options_.behind_to_restart, 1, 1 << 15);
  options_.late_run_to_restart = std::max<std::size_t>(options_.late_run_to_restart, 1);
  // Held numbers are distinct and closer than a jump; a push holds one more before delivering.
  held_.reserve(std::min(options_.max_held + 1, static_cast<std::size_t>(options_.jump_to_restart)));
  late_run_.reserve(options_.late_run_to_restart);
  if (options_.max_wait && options_.min_wait) {
    options_.max_wait = std::max(*options_.max_wait, *options_.min_wait);
    given_up_.reserve(kGivenUpRuns);
  }
  wait_ = options_.max_wait.value_or(std::chrono::nanoseconds(0));
}

std::optional<std::uint16_t> Reorderer::Expected() const {
  if (!seeded_) return std::nullopt;
  return expected_;
}

std::optional<Reorderer::Time> Reorderer::Deadline() const {
  if (!options_.max_wait || held_.empty()) return std::nullopt;
  Time first = held_.front().arrival;
  for (const auto& h : held_) first = std::min(first, h.arrival);
  return first + wait_;
}

std::optional<Reorderer::Time> Reorderer::firstLaterArrival(std::uint16_t seq) const {
  std::optional<Time> first;
  for (const auto& h : held_) {
    const int d = Distance(seq, h.packet.header.sequence_number);
    if (d == 0) return std::nullopt;  // a repeat
    if (d < 0) continue;
    if (!first || h.arrival < *first) first = h.arrival;
  }
  return first;
}

void Reorderer::MissingNumbers(std::size_t max, std::vector<Missing>& out) const {
  out.clear();
  std::uint16_t next = expected_;
  for (const auto& h : held_) {
    for (; next != h.packet.header.sequence_number; ++next) {
      if (out.size() >= max) return;
      out.push_back({.seq = next, .since = h.arrival});
    }
    ++next;
  }
}

void Reorderer::updateWait(Time now) {
  if (!options_.max_wait || !options_.min_wait) return;
  if (now - period_start_ >= 2 * kLatenessPeriod) {
    previous_peak_ = peak_ = std::chrono::nanoseconds(0);
    period_start_ = now;
  } else if (now - period_start_ >= kLatenessPeriod) {
    previous_peak_ = peak_;
    peak_ = std::chrono::nanoseconds(0);
    period_start_ += kLatenessPeriod;
  }
  const auto peak = std::max(peak_, previous_peak_);
  auto wait = peak + peak / 2;
  // A new order's link is not known yet: its first kStartPeriod waits at least a wait that falls
  // from kStartWait to nothing, so that lateness is measured before the wait is short.
  if (const auto into = now - seeded_at_; into < kStartPeriod) {
    const auto left = std::chrono::nanoseconds(kStartPeriod - into).count();
    const auto floor = std::chrono::nanoseconds(std::chrono::nanoseconds(kStartWait).count() * left /
                                                std::chrono::nanoseconds(kStartPeriod).count());
    wait = std::max(wait, floor);
  }
  wait_ = std::clamp(wait, *options_.min_wait, *options_.max_wait);
}

void Reorderer::measure(std::chrono::nanoseconds lateness, Time now) {
  if (!options_.max_wait || !options_.min_wait) return;
  updateWait(now);
  peak_ = std::max(peak_, lateness);
  updateWait(now);
}

void Reorderer::Reset() {
  held_.clear();
  late_run_.clear();
  given_up_.clear();
  seeded_ = false;
}

void Reorderer::send(Packet&& p, const Deliver& deliver) {
  const bool restarted = restart_pending_;
  restart_pending_ = false;
  deliver(std::move(p), restarted);
}

void Reorderer::deliverDue(const Deliver& deliver) {
  std::size_t n = 0;
  while (n < held_.size() && held_[n].packet.header.sequence_number == expected_) {
    send(std::move(held_[n].packet), deliver);
    ++expected_;
    ++n;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Reorderer::flush(const Deliver& deliver) {
  for (auto& h : held_) send(std::move(h.packet), deliver);
  held_.clear();
}

void Reorderer::giveUpTo(std::size_t i, const Deliver& deliver, Outcome& out) {
  // The numbers up to held_[i] that are not held: the distance less the held ones before it.
  const std::uint16_t last = held_[i].packet.header.sequence_number;
  const auto skipped = static_cast<std::uint64_t>(Distance(expected_, last)) - i;
  if (out.skipped == 0) out.first_skipped = expected_;
  out.skipped += skipped;
  if (given_up_.capacity() > 0) {
    // Every held packet is numbered after the numbers given up here.
    GivenUp run{.first = expected_,
                .count = static_cast<std::uint16_t>(Distance(expected_, last)),
                .since = held_.front().arrival};
    for (const auto& h : held_) run.since = std::min(run.since, h.arrival);
    if (given_up_.size() < kGivenUpRuns) {
      given_up_.push_back(run);
    } else {
      given_up_[given_up_next_] = run;
    }
    given_up_next_ = (given_up_next_ + 1) % kGivenUpRuns;
  }
  for (std::size_t k = 0; k <= i; ++k) send(std::move(held_[k].packet), deliver);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i + 1));
  expected_ = static_cast<std::uint16_t>(last + 1);
  deliverDue(deliver);
}

void Reorderer::expire(Time now, const Deliver& deliver, Outcome& out) {
  if (!options_.max_wait) return;
  while (!held_.empty()) {
    // The oldest held packet; the first in order among equals.
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < held_.size(); ++i) {
      if (held_[i].arrival < held_[oldest].arrival) oldest = i;
    }
    if (held_[oldest].arrival + wait_ > now) break;
    giveUpTo(oldest, deliver, out);
  }
}

Reorderer::Outcome Reorderer::Expire(Time now, const Deliver& deliver) {
  Outcome out;
  if (seeded_) updateWait(now);
  expire(now, deliver, out);
  return out;
}

void Reorderer::restartAtRun(const Deliver& deliver, Outcome& out) {
  flush(deliver);
  out.resynced = true;
  out.resynced_at = late_run_.front().header.sequence_number;
  out.recovered = late_run_.size() - 1;  // the last one is this step's own packet
  out.late = 0;
  restart_pending_ = true;
  for (auto& p : late_run_) send(std::move(p), deliver);
  expected_ = static_cast<std::uint16_t>(late_run_.back().header.sequence_number + 1);
  late_run_.clear();
}

Reorderer::Outcome Reorderer::Push(Packet packet, Time now, const Deliver& deliver) {
  Outcome out;
  if (seeded_) updateWait(now);
  expire(now, deliver, out);
  const std::uint16_t seq = packet.header.sequence_number;
  if (seeded_ && options_.restart_on_new_ssrc && packet.header.ssrc != ssrc_) {
    flush(deliver);
    seeded_ = false;
  }
  if (!seeded_) {
    seeded_ = true;
    restart_pending_ = true;
    expected_ = seq;
    ssrc_ = packet.header.ssrc;
    late_run_.clear();
    // An unknown link: nothing measured yet, the start's wait for kStartPeriod.
    given_up_.clear();
    given_up_next_ = 0;
    previous_peak_ = peak_ = std::chrono::nanoseconds(0);
    period_start_ = seeded_at_ = now;
    updateWait(now);
  }
  int distance = Distance(expected_, seq);
  if (distance < 0) {
    out.late = 1;
    if (-distance < options_.behind_to_restart) {
      late_run_.clear();
      for (const auto& run : given_up_) {
        const int into = Distance(run.first, seq);
        if (into >= 0 && into < run.count) {
          measure(now - run.since, now);
          break;
        }
      }
      return out;
    }
    const bool continues =
        !late_run_.empty() && static_cast<std::uint16_t>(late_run_.back().header.sequence_number + 1) == seq;
    if (!continues) late_run_.clear();
    late_run_.push_back(std::move(packet));
    if (late_run_.size() >= options_.late_run_to_restart) restartAtRun(deliver, out);
    return out;
  }
  late_run_.clear();
  if (distance >= options_.jump_to_restart) {
    // Far ahead: the held packets go out, the numbers up to this one are given up. Every held
    // packet lies closer than this one.
    if (out.skipped == 0) out.first_skipped = expected_;
    out.skipped += static_cast<std::uint64_t>(distance) - held_.size();
    flush(deliver);
    out.resynced = true;
    out.resynced_at = seq;
    restart_pending_ = true;
    expected_ = seq;
    distance = 0;
  }
  if (distance == 0 && held_.empty()) {  // the usual case: next in order, nothing waiting
    send(std::move(packet), deliver);
    ++expected_;
    return out;
  }
  // A packet after later-numbered ones is late by the time since the first of them came.
  if (auto later = firstLaterArrival(seq); later && options_.min_wait) measure(now - *later, now);
  // Into its place in order; the wait of a replaced packet counts from the first arrival.
  auto at = held_.end();
  while (at != held_.begin() && Distance(expected_, std::prev(at)->packet.header.sequence_number) >= distance)
    --at;
  if (at != held_.end() && at->packet.header.sequence_number == seq) {
    at->packet = std::move(packet);
  } else {
    held_.insert(at, Waiting{std::move(packet), now});
  }
  deliverDue(deliver);
  while (held_.size() > options_.max_held) giveUpTo(0, deliver, out);
  return out;
}

}  // namespace corvane::media::rtp
