// WebRTC consumers: one codec of one media stream written into one outgoing track.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/codec/lpcm.h"
#include "domain/media/description/session.h"
#include "domain/media/stream/media_consumer.h"
#include "domain/media/track/outgoing_track.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::consumer {

// A stream reader (Format, Media, Process) that owns its outgoing track. Process runs on one
// thread at a time (the reader's worker, or the source's while the worker waits), handed over
// under the delivery ring's lock, so a consumer's state needs no lock of its own.
class Consumer : public stream::MediaConsumer {
 public:
  virtual std::shared_ptr<track::OutgoingTrack> OutgoingTrack() const = 0;
};

// Largest payload of the packets consumers make for browsers.
inline constexpr std::size_t kWebRTCPayloadMaxSize = 1188;

// d ticks at clock rate r: (d / r) seconds plus (d mod r) * 10^9 / r nanoseconds.
std::chrono::nanoseconds timestampToDuration(std::int64_t d, int clock_rate);
std::int64_t multiplyAndDivide2(std::int64_t v, std::int64_t m, std::int64_t d);

// ITU-T G.711 expansion of one byte to a 16-bit linear sample.
std::int16_t MulawToLinear(std::uint8_t v);
std::int16_t AlawToLinear(std::uint8_t v);
// Every byte expanded to a big-endian 16-bit sample.
Bytes ExpandG711(const Bytes& samples, bool mulaw);

// The first media of the description holding a format of that kind, and its first such format.
struct Found {
  std::shared_ptr<const description::Media> media;
  std::shared_ptr<format::Format> format;
};
std::optional<Found> FindFormat(const description::Session& desc, format::Kind kind);

// Common fields. Process never blocks: the track's writes only queue or drop.
class ConsumerBase : public Consumer, public stream::NonBlockingConsumer {
 public:
  bool ProcessNeverBlocks() const override { return true; }
  ConsumerBase(Found found, std::shared_ptr<track::OutgoingTrack> track)
      : media_(std::move(found.media)), format_(std::move(found.format)), track_(std::move(track)) {}
  std::shared_ptr<format::Format> Format() const override { return format_; }
  std::shared_ptr<const description::Media> Media() const override { return media_; }
  std::shared_ptr<track::OutgoingTrack> OutgoingTrack() const override { return track_; }

  // Sends one packet. A packet the track cannot take (its peer closing, a write refused) is dropped
  // like one lost on the way, and counted.
  void Send(rtp::Packet& packet, unit::Time ntp) {
    if (!track_->WriteRTPWithNTP(packet, ntp)) dropped_writes_.fetch_add(1, std::memory_order_relaxed);
  }
  // Packets Send dropped.
  std::uint64_t DroppedWrites() const { return dropped_writes_.load(std::memory_order_relaxed); }

 protected:
  std::shared_ptr<const description::Media> media_;
  std::shared_ptr<format::Format> format_;
  std::shared_ptr<track::OutgoingTrack> track_;

 private:
  std::atomic<std::uint64_t> dropped_writes_{0};
};

// Builders: none (and no error) when the description has no format of the codec.
base::Result<std::shared_ptr<Consumer>> NewH264Consumer(const logging::Logger& logger,
                                                        const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewH265Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewVP8Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewVP9Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewAV1Consumer(const description::Session& desc,
                                                       std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewOpusConsumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewG722Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewG711Consumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);
base::Result<std::shared_ptr<Consumer>> NewLPCMConsumer(const description::Session& desc,
                                                        std::shared_ptr<track::OutgoingTrack> track);

}  // namespace corvane::media::consumer
