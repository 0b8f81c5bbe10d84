// What a stream reader implements, and the optional operations a stream looks for at run time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/rtcp.h"
#include "domain/media/stream/unit/unit.h"

namespace corvane::media::stream {

// A reader of one format of a stream. `Media` and `Format` return the very objects of the
// stream's description. `Process` runs on the reader's own worker (or, for a NonBlockingConsumer,
// at times on the source's thread), one unit at a time; it must
// not take the stream's lock and must not block without limit (removing the reader waits for it).
class MediaConsumer {
 public:
  virtual ~MediaConsumer() = default;
  virtual std::shared_ptr<format::Format> Format() const = 0;
  virtual std::shared_ptr<const description::Media> Media() const = 0;
  // An error ends the reader's worker.
  virtual base::Status Process(const std::shared_ptr<const unit::Unit>& unit) = 0;
};

// Optional: a reader whose Process never blocks (its writes only queue or drop). While its worker
// waits with nothing queued, a unit for it is processed at once on the source's thread instead of
// waking the worker; the two never run Process at the same time, and the units keep their order.
class NonBlockingConsumer {
 public:
  virtual ~NonBlockingConsumer() = default;
  virtual bool ProcessNeverBlocks() const = 0;
};

// Optional: released by the stream's Close.
class ClosableConsumer {
 public:
  virtual ~ClosableConsumer() = default;
  virtual base::Status Close() = 0;
};

struct ConsumerStats {
  std::uint64_t bytes_sent = 0;
};

// Optional: what the reader sent itself, added to the stream's BytesSent.
class StatsConsumer {
 public:
  virtual ~StatsConsumer() = default;
  virtual ConsumerStats Stats() const = 0;
};

// Optional: takes the stream's RTCP packets.
class RTCPConsumer {
 public:
  virtual ~RTCPConsumer() = default;
  virtual base::Status ProcessRTCP(const description::Media* media,
                                   const std::shared_ptr<const rtcp::Packet>& packet) = 0;
};

}  // namespace corvane::media::stream
