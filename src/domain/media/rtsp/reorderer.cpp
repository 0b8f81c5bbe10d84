#include "domain/media/rtsp/reorderer.h"

namespace corvane::media::rtsp {

std::uint64_t Reorderer::Push(rtp::Packet packet, Time now, std::vector<rtp::Packet>& out) {
  std::uint64_t lost = Expire(now, out);
  const std::uint16_t seq = packet.header.sequence_number;
  if (!initialized_) {
    initialized_ = true;
    expected_ = static_cast<std::uint16_t>(seq + 1);
    out.push_back(std::move(packet));
    return lost;
  }
  const auto rel = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - expected_));
  if (rel < 0) {
    if (rel >= -static_cast<int>(kSize)) return lost;
    // Far behind: the sender started over.
    ReleaseAll(out);
    out.push_back(std::move(packet));
    expected_ = static_cast<std::uint16_t>(seq + 1);
    return lost;
  }
  if (static_cast<std::size_t>(rel) >= kSize) {
    lost += static_cast<std::uint64_t>(rel) - held_;
    ReleaseAll(out);
    out.push_back(std::move(packet));
    expected_ = static_cast<std::uint16_t>(seq + 1);
    return lost;
  }
  if (rel > 0) {
    Slot& slot = buffer_[(start_ + static_cast<std::size_t>(rel)) % kSize];
    if (!slot.packet) {
      slot.packet = std::move(packet);
      slot.arrival = now;
      ++held_;
    }
    return lost;
  }
  out.push_back(std::move(packet));
  start_ = (start_ + 1) % kSize;
  ++expected_;
  ReleaseInOrder(out);
  return lost;
}

std::uint64_t Reorderer::Expire(Time now, std::vector<rtp::Packet>& out) {
  std::uint64_t lost = 0;
  while (held_ > 0) {
    // The head slot is empty while anything is held, so the oldest packet is further on.
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < kSize; ++i) {
      const Slot& s = buffer_[(start_ + i) % kSize];
      if (s.packet && (oldest == 0 || s.arrival < buffer_[(start_ + oldest) % kSize].arrival)) oldest = i;
    }
    if (buffer_[(start_ + oldest) % kSize].arrival + max_wait_ > now) break;
    for (std::size_t i = 0; i <= oldest; ++i) Advance(out, lost);
    ReleaseInOrder(out);
  }
  return lost;
}

std::optional<Reorderer::Time> Reorderer::Deadline() const {
  if (held_ == 0) return std::nullopt;
  std::optional<Time> first;
  for (const Slot& s : buffer_) {
    if (s.packet && (!first || s.arrival < *first)) first = s.arrival;
  }
  return *first + max_wait_;
}

void Reorderer::Advance(std::vector<rtp::Packet>& out, std::uint64_t& lost) {
  Slot& slot = buffer_[start_];
  if (slot.packet) {
    out.push_back(std::move(*slot.packet));
    slot.packet.reset();
    --held_;
  } else {
    ++lost;
  }
  start_ = (start_ + 1) % kSize;
  ++expected_;
}

void Reorderer::ReleaseInOrder(std::vector<rtp::Packet>& out) {
  std::uint64_t none = 0;
  while (buffer_[start_].packet) Advance(out, none);
}

void Reorderer::ReleaseAll(std::vector<rtp::Packet>& out) {
  for (std::size_t i = 0; i < kSize; ++i) {
    Slot& slot = buffer_[(start_ + i) % kSize];
    if (slot.packet) {
      out.push_back(std::move(*slot.packet));
      slot.packet.reset();
    }
  }
  held_ = 0;
  start_ = 0;
}

}  // namespace corvane::media::rtsp
