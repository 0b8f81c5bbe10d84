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
          .jump_to_restart = kJumpToRestart,
          .behind_to_restart = 1,
          .late_run_to_restart = kLateRunToRestart,
          .restart_on_new_ssrc = true};
}

Reorderer::Options Reorderer::ByTime(std::chrono::nanoseconds max_wait) {
  return {.max_held = kWindow - 1,
          .max_wait = max_wait,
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
}

std::optional<std::uint16_t> Reorderer::Expected() const {
  if (!seeded_) return std::nullopt;
  return expected_;
}

std::optional<Reorderer::Time> Reorderer::Deadline() const {
  if (!options_.max_wait || held_.empty()) return std::nullopt;
  Time first = held_.front().arrival;
  for (const auto& h : held_) first = std::min(first, h.arrival);
  return first + *options_.max_wait;
}

void Reorderer::Reset() {
  held_.clear();
  late_run_.clear();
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
    if (held_[oldest].arrival + *options_.max_wait > now) break;
    giveUpTo(oldest, deliver, out);
  }
}

Reorderer::Outcome Reorderer::Expire(Time now, const Deliver& deliver) {
  Outcome out;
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
  }
  int distance = Distance(expected_, seq);
  if (distance < 0) {
    out.late = 1;
    if (-distance < options_.behind_to_restart) {
      late_run_.clear();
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
