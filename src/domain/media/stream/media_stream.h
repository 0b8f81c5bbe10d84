// A media stream: one source's media, processed per format and handed to any number of readers
// through their own bounded delivery queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/rtp/rtcp.h"
#include "domain/media/stream/error_queue.h"
#include "domain/media/stream/media_consumer.h"
#include "domain/media/stream/unit/unit.h"
#include "infrastructure/counterdumper/counter_dumper.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::stream {

// "stream-" followed by a random version-4 UUID.
using MediaStreamID = std::string;

// "media not found"
const base::Error& ErrMediaNotFound();

// Media, formats and readers are matched by identity: the pointers given must be objects of this
// stream's description (or the readers added to it). Thread-safe; all packets or units of one
// format must come from one thread at a time.
class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual void AddBytesReceived(std::uint64_t n) = 0;
  virtual void AddBytesSent(std::uint64_t n) = 0;
  virtual void AddConsumer(const std::shared_ptr<MediaConsumer>& consumer) = 0;
  virtual void AddRTCPBytesReceived(std::uint64_t n) = 0;
  virtual void AddRTCPBytesSent(std::uint64_t n) = 0;
  virtual std::uint64_t BytesReceived() const = 0;
  virtual std::uint64_t BytesSent() const = 0;
  virtual void Close() = 0;
  virtual std::shared_ptr<ErrorQueue> ConsumerError(const std::shared_ptr<MediaConsumer>& consumer) const = 0;
  virtual std::vector<std::shared_ptr<format::Format>> ConsumerFormats(
      const std::shared_ptr<MediaConsumer>& consumer) const = 0;
  virtual std::shared_ptr<const description::Session> GetDescription() const = 0;
  virtual const MediaStreamID& GetID() const = 0;
  virtual void ProcessMediaUnit(const description::Media* media, const format::Format* format,
                                std::shared_ptr<unit::Unit> unit) = 0;
  virtual void ProcessRTCPPacket(const description::Media* media,
                                 const std::shared_ptr<const rtcp::Packet>& packet) = 0;
  virtual void ProcessRTPPacket(const description::Media* media, const format::Format* format,
                                rtp::Packet packet, unit::Time ntp, std::int64_t pts) = 0;
  virtual std::uint64_t RTCPBytesReceived() const = 0;
  virtual std::uint64_t RTCPBytesSent() const = 0;
  virtual void RemoveConsumer(const std::shared_ptr<MediaConsumer>& consumer) = 0;
  virtual base::Status SendRTCPPacket(const description::Media* media,
                                      const std::shared_ptr<const rtcp::Packet>& packet) = 0;
  virtual void StartConsumer(const base::Context& ctx, const std::shared_ptr<MediaConsumer>& consumer) = 0;
  // Blocks until the first reader has been started or the stream is closed.
  virtual void WaitForActiveConsumer() = 0;
  // Records that no viewer receives `media` (a media of this stream's description); true only the
  // first time, so that the cause is logged once per stream and media, not once per viewer.
  virtual bool MarkUnsendable(const description::Media* media) = 0;
  // True when every media of the description has been recorded unsendable.
  virtual bool NothingSendable() const = 0;
  // Asks the stream's source for a key frame of `media` (a media of this stream's description),
  // for a viewer whose picture is broken. Does nothing for a source that has no way back to its
  // camera, for a media not of this stream, or once the source's run has ended. Never blocks.
  // Requests that an H.264 camera leaves unanswered tell it sends no key frames (NoKeyFrameWatch:
  // logged once, at warn).
  virtual void RequestKeyFrame(const description::Media* media) = 0;
  // A stall: the source keeps its camera's session (and the stream its readers) while the camera
  // sends nothing; set by the source from when it noticed, cleared when media flows again. A stream
  // whose source has no such notion is never stalled.
  virtual void SetStalled(std::optional<std::chrono::system_clock::time_point> since) { (void)since; }
  virtual std::optional<std::chrono::system_clock::time_point> StalledSince() const { return std::nullopt; }
};

class mediaConsumer;
class mediaType;
class formatHandler;

class DefaultMediaStream final : public MediaStream {
 public:
  using Option = std::function<void(DefaultMediaStream&)>;
  ~DefaultMediaStream() override;

  void AddBytesReceived(std::uint64_t n) override { bytes_received_.fetch_add(n); }
  void AddBytesSent(std::uint64_t n) override { bytes_sent_->fetch_add(n); }
  void AddConsumer(const std::shared_ptr<MediaConsumer>& consumer) override;
  void AddRTCPBytesReceived(std::uint64_t n) override { rtcp_bytes_received_.fetch_add(n); }
  void AddRTCPBytesSent(std::uint64_t n) override { rtcp_bytes_sent_.fetch_add(n); }
  std::uint64_t BytesReceived() const override { return bytes_received_.load(); }
  std::uint64_t BytesSent() const override;
  void Close() override;
  std::shared_ptr<ErrorQueue> ConsumerError(const std::shared_ptr<MediaConsumer>& consumer) const override;
  std::vector<std::shared_ptr<format::Format>> ConsumerFormats(
      const std::shared_ptr<MediaConsumer>& consumer) const override;
  std::shared_ptr<const description::Session> GetDescription() const override { return description_; }
  const MediaStreamID& GetID() const override { return id_; }
  void ProcessMediaUnit(const description::Media* media, const format::Format* format,
                        std::shared_ptr<unit::Unit> unit) override;
  void ProcessRTCPPacket(const description::Media* media,
                         const std::shared_ptr<const rtcp::Packet>& packet) override;
  void ProcessRTPPacket(const description::Media* media, const format::Format* format, rtp::Packet packet,
                        unit::Time ntp, std::int64_t pts) override;
  std::uint64_t RTCPBytesReceived() const override { return rtcp_bytes_received_.load(); }
  std::uint64_t RTCPBytesSent() const override { return rtcp_bytes_sent_.load(); }
  void RemoveConsumer(const std::shared_ptr<MediaConsumer>& consumer) override;
  base::Status SendRTCPPacket(const description::Media* media,
                              const std::shared_ptr<const rtcp::Packet>& packet) override;
  void StartConsumer(const base::Context& ctx, const std::shared_ptr<MediaConsumer>& consumer) override;
  void WaitForActiveConsumer() override;
  bool MarkUnsendable(const description::Media* media) override;
  bool NothingSendable() const override;
  void RequestKeyFrame(const description::Media* media) override;
  void SetStalled(std::optional<std::chrono::system_clock::time_point> since) override {
    stalled_since_.store(since ? since->time_since_epoch().count() : 0);
  }
  std::optional<std::chrono::system_clock::time_point> StalledSince() const override {
    const auto ticks = stalled_since_.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  }

  // How the source asks its camera for a key frame of one media; for option functions (none: the
  // requests go nowhere). Called outside the stream's lock; must not block.
  using KeyFrameRequester = std::function<void(const description::Media*)>;
  void SetKeyFrameRequester(KeyFrameRequester requester) { key_frame_requester_ = std::move(requester); }

 private:
  friend base::Result<std::shared_ptr<DefaultMediaStream>> NewMediaStream(
      logging::Logger, std::shared_ptr<const description::Session>, std::vector<Option>);
  DefaultMediaStream(logging::Logger logger, std::shared_ptr<const description::Session> description);

  base::Status initialize();
  // REQUIRES: the stream's lock is held (either way).
  const mediaType* findMedia(const description::Media* media) const;
  void distributeUnit(const std::shared_ptr<const unit::Unit>& unit, const formatHandler& handler);
  void forwardRTCPToConsumers(const description::Media* media,
                              const std::shared_ptr<const rtcp::Packet>& packet) const;
  void stopAll();

  MediaStreamID id_;
  std::size_t consumer_buffer_size_ = 1024;
  std::size_t udp_max_payload_size_ = 1472;
  std::shared_ptr<const description::Session> description_;
  bool generate_rtp_packets_ = true;
  logging::Logger logger_;
  counterdumper::CounterDumper::Options drop_report_;
  KeyFrameRequester key_frame_requester_;  // set before the stream is shared

  std::atomic<std::uint64_t> bytes_received_{0};
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent_;
  std::atomic<std::uint64_t> rtcp_bytes_received_{0};
  std::atomic<std::uint64_t> rtcp_bytes_sent_{0};
  std::atomic<std::chrono::system_clock::rep> stalled_since_{0};  // 0: not stalled

  mutable std::shared_mutex mutex_;  // guards the two maps and the signal
  std::map<const description::Media*, std::unique_ptr<mediaType>> media_handlers_;
  std::map<const MediaConsumer*, std::shared_ptr<mediaConsumer>> active_consumers_;
  // Media of the source's description that nothing could process; their packets are dropped.
  std::set<const description::Media*> skipped_media_;

  mutable std::mutex unsendable_mutex_;
  std::set<const description::Media*> unsendable_;  // guarded by unsendable_mutex_

  // consumerInitiated and the stream's scope, waited on by WaitForActiveConsumer.
  std::mutex signal_mutex_;
  std::condition_variable signal_;
  bool consumer_initiated_ = false;
  bool canceled_ = false;
};

// Builds a stream over `description` with one processor per format. A format without a usable
// processor is left out with a warning, and so is a media left without formats; GetDescription
// then holds only the streamed media (the same objects). Fails when the description is missing,
// holds no media or a null one, or when no media can be processed.
base::Result<std::shared_ptr<DefaultMediaStream>> NewMediaStream(
    logging::Logger logger, std::shared_ptr<const description::Session> description,
    std::vector<DefaultMediaStream::Option> options = {});

}  // namespace corvane::media::stream
