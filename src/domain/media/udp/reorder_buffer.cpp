#include "domain/media/udp/reorder_buffer.h"

#include <algorithm>

namespace corvane::media {

namespace {

// Distance from `from` forward to `to` in 16-bit serial order, negative when `to` lies before.
int Distance(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

ReorderBuffer::ReorderBuffer() {
  held_.reserve(kMaxHeld + 1);
  late_run_.reserve(kLateRunToResync);
}

std::optional<std::uint16_t> ReorderBuffer::Expected() const {
  if (!seeded_) return std::nullopt;
  return expected_;
}

void ReorderBuffer::Reset() {
  held_.clear();
  late_run_.clear();
  seeded_ = false;
}

std::ptrdiff_t ReorderBuffer::find(std::uint16_t seq) const {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].header.sequence_number == seq) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void ReorderBuffer::send(rtp::Packet&& p, const Deliver& deliver) {
  const bool restarted = restart_pending_;
  restart_pending_ = false;
  deliver(std::move(p), restarted);
}

void ReorderBuffer::flush(const Deliver& deliver) {
  std::sort(held_.begin(), held_.end(), [this](const rtp::Packet& a, const rtp::Packet& b) {
    return Distance(expected_, a.header.sequence_number) < Distance(expected_, b.header.sequence_number);
  });
  for (auto& p : held_) send(std::move(p), deliver);
  held_.clear();
}

void ReorderBuffer::resyncToRun(const Deliver& deliver, Outcome& out) {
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

ReorderBuffer::Outcome ReorderBuffer::Push(rtp::Packet packet, const Deliver& deliver) {
  Outcome out;
  const std::uint16_t seq = packet.header.sequence_number;
  if (seeded_ && packet.header.ssrc != ssrc_) {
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
  const int distance = Distance(expected_, seq);
  if (distance < 0) {
    out.late = 1;
    const bool continues =
        !late_run_.empty() && static_cast<std::uint16_t>(late_run_.back().header.sequence_number + 1) == seq;
    if (!continues) late_run_.clear();
    late_run_.push_back(std::move(packet));
    if (late_run_.size() >= kLateRunToResync) resyncToRun(deliver, out);
    return out;
  }
  late_run_.clear();
  if (distance >= kJumpToResync) {
    // Far ahead: the held packets go out, the numbers up to this one are given up.
    std::uint64_t before = 0;
    for (const auto& p : held_) before += Distance(expected_, p.header.sequence_number) < distance ? 1 : 0;
    flush(deliver);
    out.skipped = static_cast<std::uint64_t>(distance) - before;
    out.first_skipped = expected_;
    out.resynced = true;
    out.resynced_at = seq;
    restart_pending_ = true;
    expected_ = seq;
  }
  if (auto i = find(seq); i >= 0) {
    held_[static_cast<std::size_t>(i)] = std::move(packet);
  } else {
    held_.push_back(std::move(packet));
  }
  for (;;) {
    if (auto i = find(expected_); i >= 0) {
      rtp::Packet due = std::move(held_[static_cast<std::size_t>(i)]);
      held_.erase(held_.begin() + i);
      ++expected_;
      send(std::move(due), deliver);
      continue;
    }
    if (held_.size() <= kMaxHeld) break;
    // Give up every number up to the nearest held one at once.
    int nearest = 1 << 16;
    for (const auto& p : held_) nearest = std::min(nearest, Distance(expected_, p.header.sequence_number));
    if (out.skipped == 0) out.first_skipped = expected_;
    out.skipped += static_cast<std::uint64_t>(nearest);
    expected_ = static_cast<std::uint16_t>(expected_ + nearest);
  }
  return out;
}

}  // namespace corvane::media
