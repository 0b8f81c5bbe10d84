#include "domain/media/udp/reorder_buffer.h"

#include <algorithm>

namespace corvane::media {

namespace {

// Distance from `from` forward to `to` in 16-bit serial order, negative when `to` lies before.
int Distance(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

ReorderBuffer::ReorderBuffer() { held_.reserve(kMaxHeld + 1); }

std::optional<std::uint16_t> ReorderBuffer::Expected() const {
  if (!seeded_) return std::nullopt;
  return expected_;
}

void ReorderBuffer::Reset() {
  held_.clear();
  seeded_ = false;
}

std::ptrdiff_t ReorderBuffer::find(std::uint16_t seq) const {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (held_[i].header.sequence_number == seq) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void ReorderBuffer::flush(const Deliver& deliver) {
  std::sort(held_.begin(), held_.end(), [this](const rtp::Packet& a, const rtp::Packet& b) {
    return Distance(expected_, a.header.sequence_number) < Distance(expected_, b.header.sequence_number);
  });
  for (auto& p : held_) deliver(std::move(p));
  held_.clear();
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
    expected_ = seq;
    ssrc_ = packet.header.ssrc;
  }
  if (Distance(expected_, seq) < 0) {
    out.late = 1;
    return out;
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
      deliver(std::move(due));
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
