#include "domain/media/stream/media_stream.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <typeinfo>

#include "base/random.h"
#include "domain/media/stream/formatprocessor/processor.h"
#include "domain/media/stream/key_frame_cache.h"
#include "domain/media/stream/media_consumer_record.h"
#include "domain/media/stream/no_key_frame_watch.h"

namespace corvane::media::stream {

const base::Error& ErrMediaNotFound() {
  static const base::Error err = base::Error::Sentinel("media not found");
  return err;
}

namespace {

std::string TypeName(const void* /*unused*/, const std::type_info& info) {
  int status = 0;
  char* name = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : info.name();
  std::free(name);
  return out;
}

using Records = std::vector<std::shared_ptr<mediaConsumer>>;

// `url` without the user and password of its authority, should a source have left them in.
std::string WithoutUserInfo(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

// A piece of a video frame whose remaining packets follow: the unit carries packets but no frame
// yet, and its last packet does not end the frame. Its readers are not woken for it alone.
template <typename U, typename P>
bool Unfinished(const unit::Unit& u, P U::*payload) {
  const auto* t = dynamic_cast<const U*>(&u);
  return t != nullptr && (t->*payload).empty();
}

bool PieceOfFrame(const unit::Unit& u) {
  const auto& packets = u.GetRTPPackets();
  if (packets.empty() || packets.back().header.marker) return false;
  return Unfinished(u, &unit::H264::AU) || Unfinished(u, &unit::H265::AU) ||
         Unfinished(u, &unit::VP8::Frame) || Unfinished(u, &unit::VP9::Frame) ||
         Unfinished(u, &unit::AV1::TU) || Unfinished(u, &unit::MJPEG::Frame) ||
         Unfinished(u, &unit::MPEG1Video::Frame) || Unfinished(u, &unit::MPEG4Video::Frame);
}

}  // namespace

// One format of one media: its processor and its readers, added (pending) and started (active).
class formatHandler {
 public:
  std::size_t udpMaxPayloadSize = 0;
  std::shared_ptr<format::Format> formatDefinition;
  bool generateRTPPackets = true;
  const description::Media* mediaDesc = nullptr;
  logging::Logger logger;
  std::shared_ptr<formatprocessor::Processor> processor;
  // Video formats with key frames: the latest key frame and the units since, for starting readers.
  // Used by the thread that feeds the format (under the stream's read lock) and reset under the
  // stream's write lock.
  mutable std::optional<KeyFrameCache> keyFrames;

  // H.264: finds a camera that sends no key frames (told once, at warn). Fed by the thread that
  // feeds the format and by the viewers' key-frame requests, under its own lock.
  void watchUnit(const unit::Unit& unit, bool key, std::chrono::steady_clock::time_point now) const {
    const auto* u = dynamic_cast<const unit::H264*>(&unit);
    if (u == nullptr || u->AU.empty()) return;
    const bool recovery = !key && HasRecoveryPoint(u->AU);
    std::lock_guard lock(noKeyFramesMu);
    if (noKeyFrames) noKeyFrames->OnUnit(key, recovery, now);
  }
  void watchRequest(std::chrono::steady_clock::time_point now) const {
    std::lock_guard lock(noKeyFramesMu);
    if (noKeyFrames && noKeyFrames->OnKeyFrameRequest(now)) logger.Warn(std::string(kNoKeyFramesWarning));
  }
  mutable std::mutex noKeyFramesMu;
  mutable std::optional<NoKeyFrameWatch> noKeyFrames;  // guarded by noKeyFramesMu; set for H.264

  bool hasConsumers() const {
    std::shared_lock lock(mutex);
    return !pendingConsumers.empty() || !activeConsumers.empty();
  }
  bool hasConsumer(const std::shared_ptr<mediaConsumer>& r) const {
    std::shared_lock lock(mutex);
    return pendingConsumers.count(r) > 0 || activeConsumers.count(r) > 0;
  }
  void addPending(const std::shared_ptr<mediaConsumer>& r) {
    std::unique_lock lock(mutex);
    if (activeConsumers.count(r) == 0) pendingConsumers.insert(r);
  }
  void activate(const std::shared_ptr<mediaConsumer>& r) {
    std::unique_lock lock(mutex);
    if (pendingConsumers.erase(r) == 0) return;
    activeConsumers.insert(r);
    rebuildSnapshot();
    newConsumers.insert(r.get());
    hasNewConsumers.store(true, std::memory_order_release);
  }
  void remove(const std::shared_ptr<mediaConsumer>& r) {
    std::unique_lock lock(mutex);
    pendingConsumers.erase(r);
    if (activeConsumers.erase(r) > 0) rebuildSnapshot();
    newConsumers.erase(r.get());
  }
  // Whether `r` has not been given a unit yet; true once. Costs one atomic load while no reader is
  // new.
  bool takeNew(const mediaConsumer* r) const {
    if (!hasNewConsumers.load(std::memory_order_acquire)) return false;
    std::unique_lock lock(mutex);
    if (newConsumers.erase(r) == 0) return false;
    if (newConsumers.empty()) hasNewConsumers.store(false, std::memory_order_release);
    return true;
  }
  // The started readers at this moment; shared, so taking it costs no copy of the set.
  std::shared_ptr<const Records> snapshot() const {
    std::shared_lock lock(mutex);
    return activeSnapshot;
  }

 private:
  // REQUIRES: mutex held for writing.
  void rebuildSnapshot() {
    activeSnapshot = std::make_shared<const Records>(activeConsumers.begin(), activeConsumers.end());
  }

  mutable std::shared_mutex mutex;
  std::set<std::shared_ptr<mediaConsumer>> pendingConsumers;
  std::set<std::shared_ptr<mediaConsumer>> activeConsumers;
  std::shared_ptr<const Records> activeSnapshot = std::make_shared<const Records>();
  // Started readers that have not been given a unit yet: their first one carries the parameter
  // sets. Taken by the source's thread in distributeUnit.
  mutable std::set<const mediaConsumer*> newConsumers;
  mutable std::atomic<bool> hasNewConsumers{false};
};

namespace {

// The deliveries that start a reader whose first unit is `unit`: the latest key frame and the
// units since (`unit` last), or else `unit` alone; the first of them with the format's parameter
// sets in front.
std::vector<Delivery> firstDeliveries(const std::shared_ptr<const unit::Unit>& unit, std::uint64_t size,
                                      bool wake, const formatHandler& handler) {
  std::vector<Delivery> out;
  if (handler.keyFrames) {
    for (auto& e : handler.keyFrames->Handover(CodecParameters(*handler.formatDefinition))) {
      const bool whole = !PieceOfFrame(*e.unit);
      out.push_back(Delivery{std::move(e.unit), e.size, whole});
    }
  }
  if (out.empty()) out.push_back(Delivery{unit, size, wake});
  out.back().wake = wake;
  Delivery& lead = out.front();
  auto primed =
      formatprocessor::withParameterSets(*handler.formatDefinition, lead.unit, handler.udpMaxPayloadSize);
  if (primed != lead.unit) {
    lead.unit = std::move(primed);
    lead.size = 0;
    for (const auto& p : lead.unit->GetRTPPackets()) lead.size += p.MarshalSize();
  }
  return out;
}

}  // namespace

// One media of the description and its format handlers.
class mediaType {
 public:
  std::size_t UDPMaxPayloadSize = 0;
  const description::Media* MediaDescription = nullptr;
  bool GenerateRTPPackets = true;
  logging::Logger Logger;
  std::string Camera;  // the source's URL, without user information
  std::map<const format::Format*, std::unique_ptr<formatHandler>> formatHandlers;
  // Formats of the media left out because no processor could be made for them.
  std::set<const format::Format*> skipped;

  // A format whose processor cannot be made, and why.
  struct Unusable {
    std::shared_ptr<format::Format> format;
    base::Error error;
  };

  // Makes a handler for every format that has a processor; the others are left out, remembered
  // in `skipped` and returned.
  std::vector<Unusable> initialize() {
    std::vector<Unusable> unusable;
    for (const auto& f : MediaDescription->formats) {
      auto handler = std::make_unique<formatHandler>();
      handler->udpMaxPayloadSize = UDPMaxPayloadSize;
      handler->formatDefinition = f;
      handler->generateRTPPackets = GenerateRTPPackets;
      handler->mediaDesc = MediaDescription;
      handler->logger = Logger.WithField("media_type", MediaDescription->type)
                            .WithField("format", format::FormatToString(f.get()));
      if (!Camera.empty()) handler->logger = handler->logger.WithField("camera", Camera);
      auto p = formatprocessor::New(handler->logger, UDPMaxPayloadSize, f, GenerateRTPPackets);
      if (!p) {
        unusable.push_back({f, p.error()});
        skipped.insert(f.get());
        continue;
      }
      handler->processor = std::move(*p);
      if (HasKeyFrames(*f)) handler->keyFrames.emplace();
      if (dynamic_cast<const format::H264*>(f.get()) != nullptr) handler->noKeyFrames.emplace();
      formatHandlers[f.get()] = std::move(handler);
    }
    return unusable;
  }

  bool isSkipped(const format::Format* f) const { return skipped.count(f) > 0; }

  const formatHandler* find(const format::Format* f) const {
    auto it = formatHandlers.find(f);
    return it == formatHandlers.end() ? nullptr : it->second.get();
  }
};

base::Result<std::shared_ptr<DefaultMediaStream>> NewMediaStream(
    logging::Logger logger, std::shared_ptr<const description::Session> description,
    std::vector<DefaultMediaStream::Option> options) {
  // A Logger always writes somewhere (without a core it is the standard logger), so only the
  // description can be missing.
  if (!description) return base::Fail("session description cannot be nil");
  std::shared_ptr<DefaultMediaStream> s(new DefaultMediaStream(std::move(logger), std::move(description)));
  for (auto& option : options) {
    if (option) option(*s);
  }
  if (auto st = s->initialize(); !st) {
    s->canceled_ = true;
    return base::Fail(base::Wrap(st.error(), "failed to initialize stream"));
  }
  s->logger_.WithField("stream_id", s->id_).Info("media stream created successfully");
  return s;
}

DefaultMediaStream::DefaultMediaStream(logging::Logger logger,
                                       std::shared_ptr<const description::Session> description)
    : id_("stream-" + base::NewUUID()),
      description_(std::move(description)),
      logger_(logger.WithField("component", "media_stream")),
      bytes_sent_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

DefaultMediaStream::~DefaultMediaStream() { stopAll(); }

void DefaultMediaStream::stopAll() {
  std::map<const MediaConsumer*, std::shared_ptr<mediaConsumer>> records;
  {
    std::unique_lock lock(mutex_);
    records.swap(active_consumers_);
  }
  for (auto& [_, r] : records) r->Stop();
}

namespace {

std::string CodecName(const format::Format& f) {
  std::string codec = f.Codec();
  return codec.empty() ? format::FormatToString(&f) : codec;
}

}  // namespace

base::Status DefaultMediaStream::initialize() {
  if (description_->medias.empty()) return base::Fail("session description contains no media");
  for (std::size_t i = 0; i < description_->medias.size(); ++i) {
    if (!description_->medias[i]) return base::Fail(fmt::format("media at index {} is nil", i));
  }
  // The session's base URL names the camera; the RTSP client gives it without user information.
  const auto camera_log = logger_.WithField("camera", description_->base_url);
  std::vector<std::shared_ptr<const description::Media>> usable;
  std::vector<std::string> refused;
  std::optional<base::Error> first_error;
  for (std::size_t i = 0; i < description_->medias.size(); ++i) {
    const auto& media = description_->medias[i];
    auto mt = std::make_unique<mediaType>();
    mt->UDPMaxPayloadSize = udp_max_payload_size_;
    mt->MediaDescription = media.get();
    mt->GenerateRTPPackets = generate_rtp_packets_;
    mt->Logger = logger_.WithField("media_type", media->type).WithField("media_index", i);
    mt->Camera = WithoutUserInfo(description_->base_url);
    const auto unusable = mt->initialize();
    const auto media_log = camera_log.WithField("media_type", media->type).WithField("media_index", i);
    if (mt->formatHandlers.empty() && !unusable.empty()) {
      // Nothing of this media can be processed: it is left out and the others are streamed.
      std::string codecs;
      for (const auto& u : unusable) codecs += (codecs.empty() ? "" : ", ") + CodecName(*u.format);
      const base::Error& cause = unusable.front().error;
      media_log.WithField("codec", codecs).WithError(cause).Warn("Skipping media that cannot be processed");
      refused.push_back(fmt::format("{} ({})", codecs, media->type));
      if (!first_error) {
        first_error = base::Error::WithCause(fmt::format("failed to initialize media type {} at index {}: {}",
                                                         media->type, i, cause.Message()),
                                             cause);
      }
      skipped_media_.insert(media.get());
      continue;
    }
    for (const auto& u : unusable) {
      media_log.WithField("codec", CodecName(*u.format))
          .WithField("format", format::FormatToString(u.format.get()))
          .WithError(u.error)
          .Warn("Skipping format that cannot be processed");
    }
    usable.push_back(media);
    media_handlers_[media.get()] = std::move(mt);
    logger_.WithField("media_type", media->type)
        .WithField("media_index", i)
        .Debug("media handler initialized");
  }
  if (usable.empty()) {
    std::string list;
    for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
    return base::Fail(base::Error::WithCause(
        fmt::format("session description contains no usable media: {} cannot be processed", list),
        *first_error));
  }
  if (usable.size() != description_->medias.size()) {
    // Readers are offered only what is streamed; the media and formats keep their identity.
    auto streamed = std::make_shared<description::Session>(*description_);
    streamed->medias = std::move(usable);
    description_ = std::move(streamed);
  }
  logger_.WithField("media_count", media_handlers_.size()).Info("all media handlers initialized");
  return base::Ok();
}

const mediaType* DefaultMediaStream::findMedia(const description::Media* media) const {
  auto it = media_handlers_.find(media);
  return it == media_handlers_.end() ? nullptr : it->second.get();
}

void DefaultMediaStream::ProcessRTPPacket(const description::Media* media, const format::Format* format,
                                          rtp::Packet packet, unit::Time ntp, std::int64_t pts) {
  if (media == nullptr) return;
  std::shared_lock lock(mutex_);
  const mediaType* mt = findMedia(media);
  if (mt == nullptr) {
    // Left out at construction and warned about then.
    if (skipped_media_.count(media) > 0) return;
    logger_.Warnf("No media handler for media type {}", media->type);
    return;
  }
  const formatHandler* fh = mt->find(format);
  if (fh == nullptr) {
    if (mt->isSkipped(format)) return;
    logger_.Warnf("No format handler for format {} in media {}", format ? format->TypeName() : "<nil>",
                  media->type);
    return;
  }
  const std::uint16_t sequence = packet.header.sequence_number;
  auto u = fh->processor->ProcessRTPPacket(std::move(packet), ntp, pts, fh->hasConsumers());
  if (!u) {
    fh->logger.WithError(u.error()).WithField("sequence", sequence).Warn("Failed to process RTP packet");
    return;
  }
  if (*u) distributeUnit(*u, *fh);
}

void DefaultMediaStream::ProcessMediaUnit(const description::Media* media, const format::Format* format,
                                          std::shared_ptr<unit::Unit> unit) {
  if (media == nullptr || !unit) return;
  std::shared_lock lock(mutex_);
  const mediaType* mt = findMedia(media);
  if (mt == nullptr) return;
  const formatHandler* fh = mt->find(format);
  if (fh == nullptr) return;
  if (auto s = fh->processor->ProcessUnit(*unit); !s) {
    fh->logger.WithError(s.error()).Warn("Failed to process media unit");
    return;
  }
  distributeUnit(unit, *fh);
}

void DefaultMediaStream::distributeUnit(const std::shared_ptr<const unit::Unit>& unit,
                                        const formatHandler& handler) {
  std::uint64_t size = 0;
  for (const auto& p : unit->GetRTPPackets()) size += p.MarshalSize();
  if (size == 0) return;
  bytes_received_.fetch_add(size, std::memory_order_relaxed);
  if (handler.keyFrames) {
    const bool key = IsKeyFrame(*unit);
    const auto now = std::chrono::steady_clock::now();
    handler.keyFrames->Add(unit, size, key,
                           key ? CodecParameters(*handler.formatDefinition) : std::vector<Bytes>{}, now);
    handler.watchUnit(*unit, key, now);
  }
  const auto readers = handler.snapshot();
  if (readers->empty()) return;
  const bool wake = !PieceOfFrame(*unit);
  std::vector<Delivery> first;  // made at most once per unit, for the readers it is the first one of
  for (const auto& r : *readers) {
    if (!handler.takeNew(r.get())) {
      r->queueForDelivery(Delivery{unit, size, wake});
      continue;
    }
    if (first.empty()) first = firstDeliveries(unit, size, wake, handler);
    for (const auto& d : first) r->queueForDelivery(d);
  }
}

void DefaultMediaStream::AddConsumer(const std::shared_ptr<MediaConsumer>& consumer) {
  if (!consumer) {
    logger_.Warn("attempted to add nil consumer");
    return;
  }
  std::unique_lock lock(mutex_);
  const auto media = consumer->Media();
  if (!media) {
    logger_.Warn("consumer provided nil media");
    return;
  }
  const auto format = consumer->Format();
  std::shared_ptr<mediaConsumer> record;
  if (auto it = active_consumers_.find(consumer.get()); it != active_consumers_.end()) {
    record = it->second;
  } else {
    auto made =
        mediaConsumer::newMediaConsumer(logger_, consumer_buffer_size_, consumer, bytes_sent_, drop_report_);
    if (!made) {
      logger_.WithError(made.error()).Error("failed to create consumer record");
      return;
    }
    record = std::move(*made);
    active_consumers_[consumer.get()] = record;
    logger_.WithField("consumer_count", active_consumers_.size()).Debug("new consumer added");
  }
  const mediaType* mt = findMedia(media.get());
  if (mt == nullptr) {
    logger_.WithField("media_type", media->type).Warn("attempted to add consumer to unknown media type");
    return;
  }
  auto it = mt->formatHandlers.find(format.get());
  if (it == mt->formatHandlers.end()) {
    logger_.WithField("media_type", media->type)
        .WithField("format", format::FormatToString(format.get()))
        .Warn("attempted to add consumer to unknown format");
    return;
  }
  it->second->addPending(record);
  logger_.Debug("consumer added to format handler");
}

void DefaultMediaStream::StartConsumer(const base::Context& ctx,
                                       const std::shared_ptr<MediaConsumer>& consumer) {
  if (!consumer) {
    logger_.Warn("attempted to start nil consumer");
    return;
  }
  std::unique_lock lock(mutex_);
  auto it = active_consumers_.find(consumer.get());
  if (it == active_consumers_.end()) {
    const MediaConsumer& target = *consumer;
    logger_.WithField("consumer", TypeName(consumer.get(), typeid(target)))
        .Error("StartConsumer called for unregistered consumer");
    return;
  }
  const auto& record = it->second;
  record->start(ctx);
  for (auto& [_, mt] : media_handlers_) {
    for (auto& [__, fh] : mt->formatHandlers) fh->activate(record);
  }
  {
    std::lock_guard signal_lock(signal_mutex_);
    consumer_initiated_ = true;
  }
  signal_.notify_all();
  logger_.Debug("consumer started");
}

void DefaultMediaStream::RemoveConsumer(const std::shared_ptr<MediaConsumer>& consumer) {
  if (!consumer) return;
  std::unique_lock lock(mutex_);
  auto it = active_consumers_.find(consumer.get());
  if (it == active_consumers_.end()) return;
  auto record = it->second;
  for (auto& [_, mt] : media_handlers_) {
    for (auto& [__, fh] : mt->formatHandlers) fh->remove(record);
  }
  active_consumers_.erase(it);
  record->Stop();
  logger_.WithField("consumer_count", active_consumers_.size()).Debug("consumer removed");
}

void DefaultMediaStream::Close() {
  std::unique_lock lock(mutex_);
  logger_.Info("closing media stream");
  {
    std::lock_guard signal_lock(signal_mutex_);
    canceled_ = true;
  }
  signal_.notify_all();
  const std::size_t closed = active_consumers_.size();
  for (auto& [reader, record] : active_consumers_) {
    if (auto* c = dynamic_cast<ClosableConsumer*>(record->consumer().get())) {
      if (auto s = c->Close(); !s) logger_.WithError(s.error()).Warn("error closing consumer");
    }
    // Out of the format handlers too: a later RemoveConsumer finds no record, and a closed stream
    // that something still holds must not keep its readers (their tracks and senders) alive.
    for (auto& [_, mt] : media_handlers_) {
      for (auto& [__, fh] : mt->formatHandlers) fh->remove(record);
    }
    record->Stop();
  }
  active_consumers_.clear();
  // An ended stream hands no old pictures to anyone.
  for (auto& [_, mt] : media_handlers_) {
    for (auto& [__, fh] : mt->formatHandlers) {
      if (fh->keyFrames) fh->keyFrames->Reset();
    }
  }
  logger_.WithField("stream_id", id_).WithField("consumers_closed", closed).Info("media stream closed");
}

std::shared_ptr<ErrorQueue> DefaultMediaStream::ConsumerError(
    const std::shared_ptr<MediaConsumer>& consumer) const {
  std::shared_lock lock(mutex_);
  auto it = active_consumers_.find(consumer.get());
  if (it == active_consumers_.end()) return std::make_shared<ErrorQueue>(/*closed=*/true);
  return it->second->errorChannel();
}

std::vector<std::shared_ptr<format::Format>> DefaultMediaStream::ConsumerFormats(
    const std::shared_ptr<MediaConsumer>& consumer) const {
  std::vector<std::shared_ptr<format::Format>> out;
  std::shared_lock lock(mutex_);
  auto it = active_consumers_.find(consumer.get());
  if (it == active_consumers_.end()) return out;
  for (const auto& [_, mt] : media_handlers_) {
    for (const auto& [__, fh] : mt->formatHandlers) {
      if (fh->hasConsumer(it->second)) out.push_back(fh->formatDefinition);
    }
  }
  return out;
}

void DefaultMediaStream::WaitForActiveConsumer() {
  std::unique_lock lock(signal_mutex_);
  signal_.wait(lock, [&] { return consumer_initiated_ || canceled_; });
}

bool DefaultMediaStream::MarkUnsendable(const description::Media* media) {
  std::lock_guard lock(unsendable_mutex_);
  return unsendable_.insert(media).second;
}

bool DefaultMediaStream::NothingSendable() const {
  if (!description_ || description_->medias.empty()) return false;
  std::lock_guard lock(unsendable_mutex_);
  return std::all_of(description_->medias.begin(), description_->medias.end(),
                     [&](const auto& m) { return unsendable_.contains(m.get()); });
}

std::uint64_t DefaultMediaStream::BytesSent() const {
  std::shared_lock lock(mutex_);
  std::uint64_t total = bytes_sent_->load();
  for (const auto& [_, record] : active_consumers_) {
    if (auto* s = dynamic_cast<const StatsConsumer*>(record->consumer().get()))
      total += s->Stats().bytes_sent;
  }
  return total;
}

void DefaultMediaStream::forwardRTCPToConsumers(const description::Media* media,
                                                const std::shared_ptr<const rtcp::Packet>& packet) const {
  std::size_t forwarded = 0;
  for (const auto& [_, record] : active_consumers_) {
    auto* c = dynamic_cast<RTCPConsumer*>(record->consumer().get());
    if (c == nullptr) continue;
    if (auto s = c->ProcessRTCP(media, packet); !s) {
      logger_.WithError(s.error()).Debug("error forwarding RTCP packet to consumer");
    } else {
      ++forwarded;
    }
  }
  if (forwarded > 0)
    logger_.WithField("forwarded_count", forwarded).Debug("RTCP packet forwarded to consumers");
}

void DefaultMediaStream::ProcessRTCPPacket(const description::Media* media,
                                           const std::shared_ptr<const rtcp::Packet>& packet) {
  if (media == nullptr || !packet) return;
  std::shared_lock lock(mutex_);
  if (findMedia(media) == nullptr) {
    logger_.WithField("media_type", media->type).Debug("received RTCP packet for unknown media");
    return;
  }
  auto bytes = packet->Marshal();
  if (!bytes) {
    logger_.WithError(bytes.error()).Debug("failed to marshal RTCP packet for size calculation");
    return;
  }
  rtcp_bytes_received_.fetch_add(bytes->size());
  const auto log = logger_.WithField("media_type", media->type);
  if (auto* sr = dynamic_cast<const rtcp::SenderReport*>(packet.get())) {
    log.WithField("ssrc", sr->ssrc)
        .WithField("packet_cnt", sr->packet_count)
        .WithField("octet_cnt", sr->octet_count)
        .WithField("ntp", sr->ntp_time)
        .WithField("rtp_ts", sr->rtp_time)
        .Debug("processing RTCP sender report");
  } else if (auto* rr = dynamic_cast<const rtcp::ReceiverReport*>(packet.get())) {
    log.WithField("ssrc", rr->ssrc)
        .WithField("report_cnt", rr->reports.size())
        .Debug("processing RTCP receiver report");
    for (std::size_t i = 0; i < rr->reports.size(); ++i) {
      const auto& b = rr->reports[i];
      log.WithField("report_index", i)
          .WithField("ssrc", b.ssrc)
          .WithField("fraction_lost", b.fraction_lost)
          .WithField("packets_lost", b.total_lost)
          .WithField("jitter", b.jitter)
          .WithField("lsr", b.last_sender_report)
          .Debug("RTCP receiver report block");
    }
  } else if (auto* sdes = dynamic_cast<const rtcp::SourceDescription*>(packet.get())) {
    log.WithField("chunks", sdes->chunks.size()).Debug("processing RTCP source description");
    for (std::size_t i = 0; i < sdes->chunks.size(); ++i) {
      const auto& c = sdes->chunks[i];
      log.WithField("chunk_index", i).WithField("ssrc", c.source).Debug("RTCP SDES chunk");
      for (std::size_t j = 0; j < c.items.size(); ++j) {
        log.WithField("item_index", j)
            .WithField("type", c.items[j].type)
            .WithField("value", c.items[j].text)
            .Debug("RTCP SDES item");
      }
    }
  } else if (auto* bye = dynamic_cast<const rtcp::Goodbye*>(packet.get())) {
    log.WithField("sources", nlohmann::json(bye->sources))
        .WithField("reason", bye->reason)
        .Debug("processing RTCP goodbye");
  } else {
    logger_.WithField("packet_type", std::string(packet->TypeName()))
        .Debug("received unknown RTCP packet type");
  }
  forwardRTCPToConsumers(media, packet);
}

base::Status DefaultMediaStream::SendRTCPPacket(const description::Media* media,
                                                const std::shared_ptr<const rtcp::Packet>& packet) {
  if (media == nullptr || !packet) return base::Fail("media and packet cannot be nil");
  std::shared_lock lock(mutex_);
  if (findMedia(media) == nullptr) return base::Fail(ErrMediaNotFound());
  auto bytes = packet->Marshal();
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "failed to marshal RTCP packet"));
  rtcp_bytes_sent_.fetch_add(bytes->size());
  forwardRTCPToConsumers(media, packet);
  return base::Ok();
}

void DefaultMediaStream::RequestKeyFrame(const description::Media* media) {
  if (media == nullptr) return;
  {
    std::shared_lock lock(mutex_);
    const mediaType* mt = findMedia(media);
    if (mt == nullptr) return;
    for (const auto& [f, h] : mt->formatHandlers) h->watchRequest(std::chrono::steady_clock::now());
  }
  if (!key_frame_requester_) return;
  key_frame_requester_(media);
}

}  // namespace corvane::media::stream
