#include "domain/media/consumer/consumer_factory.h"

#include "domain/media/webrtc/codec_table.h"

namespace corvane::media::consumer {
namespace {

using Consumers = std::vector<std::shared_ptr<Consumer>>;

void AppendIfMade(Consumers& out, const base::Result<std::shared_ptr<Consumer>>& made) {
  if (made && *made) out.push_back(*made);
}

template <typename F>
std::shared_ptr<F> FormatOf(const description::Session& desc, format::Kind kind) {
  auto found = FindFormat(desc, kind);
  return found ? std::static_pointer_cast<F>(found->format) : nullptr;
}

}  // namespace

base::Result<Consumers> ConsumerFactory::CreateVideoConsumers(const logging::Logger& logger,
                                                              const description::Session& desc) const {
  Consumers out;
  if (auto h264 = FormatOf<format::H264>(desc, format::Kind::kH264)) {
    AppendIfMade(out, NewH264Consumer(logger, desc, trackFactory.CreateH264TrackWithFormat(h264)));
  }
  if (FindFormat(desc, format::Kind::kH265))
    AppendIfMade(out, NewH265Consumer(desc, trackFactory.CreateH265Track()));
  if (FindFormat(desc, format::Kind::kVP8))
    AppendIfMade(out, NewVP8Consumer(desc, trackFactory.CreateVP8Track()));
  if (FindFormat(desc, format::Kind::kVP9))
    AppendIfMade(out, NewVP9Consumer(desc, trackFactory.CreateVP9Track()));
  if (FindFormat(desc, format::Kind::kAV1))
    AppendIfMade(out, NewAV1Consumer(desc, trackFactory.CreateAV1Track()));
  return out;
}

base::Result<Consumers> ConsumerFactory::CreateAudioConsumers(const logging::Logger&,
                                                              const description::Session& desc) const {
  Consumers out;
  if (auto opus = FormatOf<format::Opus>(desc, format::Kind::kOpus)) {
    if (auto t = trackFactory.CreateOpusTrack(opus)) AppendIfMade(out, NewOpusConsumer(desc, *t));
  }
  if (FindFormat(desc, format::Kind::kG722))
    AppendIfMade(out, NewG722Consumer(desc, trackFactory.CreateG722Track()));
  if (auto g711 = FormatOf<format::G711>(desc, format::Kind::kG711)) {
    if (auto t = trackFactory.CreateG711Track(g711)) AppendIfMade(out, NewG711Consumer(desc, *t));
  }
  if (auto lpcm = FormatOf<format::LPCM>(desc, format::Kind::kLPCM)) {
    if (auto t = trackFactory.CreateLPCMTrack(lpcm)) AppendIfMade(out, NewLPCMConsumer(desc, *t));
  }
  return out;
}

base::Result<Consumers> ConsumerFactory::CreateAllConsumers(const logging::Logger& logger,
                                                            const description::Session& desc,
                                                            const FirstUnsent& first_unsent) const {
  auto video = CreateVideoConsumers(logger, desc);
  auto audio = CreateAudioConsumers(logger, desc);
  Consumers out = std::move(*video);
  out.insert(out.end(), audio->begin(), audio->end());
  reportUnsent(logger, desc, out, first_unsent);
  return out;
}

bool ConsumerFactory::SendsAnything(const logging::Logger& logger, const description::Session& desc) const {
  for (const auto& made : {CreateVideoConsumers(logger, desc), CreateAudioConsumers(logger, desc)}) {
    if (!made) continue;
    for (const auto& c : *made) {
      if (webrtc::IsRegistered(c->OutgoingTrack()->GetCodecCapability())) return true;
    }
  }
  return false;
}

// A camera's media that no browser will receive is said at warn, with the codec, the camera (the
// session's base URL, which the RTSP client gives without user information) and the reason;
// otherwise a viewer gets nothing and nobody learns why.
void ConsumerFactory::reportUnsent(const logging::Logger& logger, const description::Session& desc,
                                   const Consumers& made, const FirstUnsent& first_unsent) {
  for (const auto& m : desc.medias) {
    if (!m) continue;
    bool sendable = false;
    std::vector<std::pair<std::string, std::string>> unsent;  // codec, reason
    for (const auto& f : m->formats) {
      if (!f) continue;
      const Consumer* reader = nullptr;
      for (const auto& c : made) {
        if (c->Format().get() == f.get()) reader = c.get();
      }
      if (reader) {
        const auto& codec = reader->OutgoingTrack()->GetCodecCapability();
        if (webrtc::IsRegistered(codec)) {
          sendable = true;
        } else {
          unsent.emplace_back(codec.mime_type, "the agent does not negotiate this codec with browsers");
        }
        continue;
      }
      // Only the first format of each kind gets a reader; the others of a kind already sent are
      // alternatives, not lost media.
      bool kind_sent = false;
      for (const auto& c : made) kind_sent = kind_sent || c->Format()->GetKind() == f->GetKind();
      if (kind_sent) continue;
      unsent.emplace_back(f->Codec().empty() ? format::FormatToString(f.get()) : f->Codec(),
                          "no WebRTC track for this codec");
    }
    if (unsent.empty()) continue;
    // A media nothing of which is sent is said once; `first_unsent` records it for the stream.
    if (!sendable && first_unsent && !first_unsent(m.get())) continue;
    for (const auto& [codec, reason] : unsent) {
      logger.WithFields({{"codec", codec}, {"camera", desc.base_url}, {"reason", reason}})
          .Warn("Track cannot be sent to the browser");
    }
  }
}

base::Result<std::shared_ptr<Consumer>> ConsumerFactory::CreateH264Consumer(
    const logging::Logger& logger, const description::Session& desc) const {
  return NewH264Consumer(logger, desc, trackFactory.CreateH264Track());
}

base::Result<std::shared_ptr<Consumer>> ConsumerFactory::CreateOpusConsumer(
    const description::Session& desc) const {
  auto t = trackFactory.CreateOpusTrack(FormatOf<format::Opus>(desc, format::Kind::kOpus));
  if (!t) return base::Fail(t.error());
  return NewOpusConsumer(desc, *t);
}

base::Result<std::shared_ptr<Consumer>> ConsumerFactory::CreateG711Consumer(
    const description::Session& desc) const {
  auto t = trackFactory.CreateG711Track(FormatOf<format::G711>(desc, format::Kind::kG711));
  if (!t) return base::Fail(t.error());
  return NewG711Consumer(desc, *t);
}

base::Result<std::shared_ptr<Consumer>> ConsumerFactory::CreateLPCMConsumer(
    const description::Session& desc) const {
  auto t = trackFactory.CreateLPCMTrack(FormatOf<format::LPCM>(desc, format::Kind::kLPCM));
  if (!t) return base::Fail(t.error());
  return NewLPCMConsumer(desc, *t);
}

}  // namespace corvane::media::consumer
