#include "domain/media/rtsp/receiver.h"

#include <algorithm>
#include <cmath>

namespace corvane::media::rtsp {

std::uint64_t LossDetector::Process(const rtp::Packet& packet) {
  const std::uint16_t seq = packet.header.sequence_number;
  if (!initialized_) {
    initialized_ = true;
    expected_ = static_cast<std::uint16_t>(seq + 1);
    return 0;
  }
  const auto gap = static_cast<std::uint16_t>(seq - expected_);
  if (gap >= 0x8000) return 0;  // a repeat or a late packet: the counted position stays
  expected_ = static_cast<std::uint16_t>(seq + 1);
  return gap;
}

std::int64_t TimeLine::Start(SteadyTime now, int clock_rate) {
  if (!started_) {
    started_ = true;
    start_ = now;
    return 0;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
  if (ns <= 0) return 0;
  constexpr std::int64_t kNs = 1'000'000'000;
  return (ns / kNs) * clock_rate + (ns % kNs) * clock_rate / kNs;
}

std::optional<std::int64_t> PTSDecoder::Decode(TimeLine& line, std::uint32_t timestamp, int clock_rate,
                                               SteadyTime now) {
  if (clock_rate <= 0) return std::nullopt;
  if (!initialized_) {
    initialized_ = true;
    last_ = timestamp;
    pts_ = line.Start(now, clock_rate);
    return pts_;
  }
  pts_ += static_cast<std::int32_t>(timestamp - last_);
  last_ = timestamp;
  return pts_;
}

void ReceptionStats::OnPacket(const rtp::Packet& packet, std::int64_t arrival_units) {
  const std::uint16_t seq = packet.header.sequence_number;
  if (!initialized_ || packet.header.ssrc != ssrc_) {
    *this = ReceptionStats();
    initialized_ = true;
    ssrc_ = packet.header.ssrc;
    base_seq_ = seq;
    max_seq_ = seq;
  } else {
    const auto delta = static_cast<std::uint16_t>(seq - max_seq_);
    if (delta < 0x8000) {
      if (seq < max_seq_) cycles_ += 65536;
      max_seq_ = seq;
    }
  }
  ++received_;
  const auto transit =
      static_cast<std::int64_t>(static_cast<std::uint32_t>(arrival_units) - packet.header.timestamp);
  if (have_transit_) {
    const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - transit_));
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
  }
  have_transit_ = true;
  transit_ = transit;
}

void ReceptionStats::OnSenderReport(const rtcp::SenderReport& sr, SteadyTime now) {
  if (initialized_ && sr.ssrc != ssrc_) return;
  last_sr_ = static_cast<std::uint32_t>(sr.ntp_time >> 16);
  last_sr_arrival_ = now;
}

rtcp::ReceptionReport ReceptionStats::Report(SteadyTime now) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc_;
  const std::uint64_t extended_max = static_cast<std::uint64_t>(cycles_) + max_seq_;
  const std::uint64_t expected = extended_max - base_seq_ + 1;
  const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);
  r.total_lost = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lost, 0, 0x7FFFFF));
  const std::uint64_t expected_interval = expected - expected_prior_;
  const std::uint64_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  const std::int64_t lost_interval =
      static_cast<std::int64_t>(expected_interval) - static_cast<std::int64_t>(received_interval);
  r.fraction_lost = expected_interval == 0 || lost_interval <= 0
                        ? 0
                        : static_cast<std::uint8_t>(std::min<std::int64_t>(
                              255, (lost_interval << 8) / static_cast<std::int64_t>(expected_interval)));
  r.last_sequence_number = static_cast<std::uint32_t>(extended_max);
  r.jitter = static_cast<std::uint32_t>(jitter_);
  if (last_sr_arrival_) {
    r.last_sender_report = last_sr_;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_sr_arrival_).count();
    r.delay = static_cast<std::uint32_t>(std::max<std::int64_t>(0, since) * 65536 / 1'000'000);
  }
  return r;
}

KeyFrameRequestGate::Decision KeyFrameRequestGate::Request(SteadyTime now) {
  if (!last_sent_ || now - *last_sent_ >= interval_) {
    last_sent_ = now;
    pending_ = false;
    return {.send_now = true, .send_at = std::nullopt};
  }
  if (pending_) return {};
  pending_ = true;
  return {.send_now = false, .send_at = *last_sent_ + interval_};
}

bool KeyFrameRequestGate::Due(SteadyTime now) {
  if (!pending_ || now - *last_sent_ < interval_) return false;
  pending_ = false;
  last_sent_ = now;
  return true;
}

}  // namespace corvane::media::rtsp
