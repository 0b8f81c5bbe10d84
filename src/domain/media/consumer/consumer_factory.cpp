#include "domain/media/consumer/consumer_factory.h"

#include <set>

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
                                                            const description::Session& desc) const {
  auto video = CreateVideoConsumers(logger, desc);
  auto audio = CreateAudioConsumers(logger, desc);
  Consumers out = std::move(*video);
  out.insert(out.end(), audio->begin(), audio->end());
  reportUnsent(logger, desc, out);
  return out;
}

// A camera's media that no browser will receive is said at warn, with the codec, the camera (the
// session's base URL, which the RTSP client gives without user information) and the reason;
// otherwise a viewer gets nothing and nobody learns why.
void ConsumerFactory::reportUnsent(const logging::Logger& logger, const description::Session& desc,
                                   const Consumers& made) {
  std::set<const format::Format*> covered;
  for (const auto& c : made) {
    covered.insert(c->Format().get());
    const auto& codec = c->OutgoingTrack()->GetCodecCapability();
    if (!webrtc::IsRegistered(codec)) {
      logger
          .WithFields({{"codec", codec.mime_type},
                       {"camera", desc.base_url},
                       {"reason", "the agent does not negotiate this codec with browsers"}})
          .Warn("Track cannot be sent to the browser");
    }
  }
  for (const auto& m : desc.medias) {
    if (!m) continue;
    for (const auto& f : m->formats) {
      if (!f || covered.contains(f.get())) continue;
      // Only the first format of each kind gets a reader; the others of a kind already sent are
      // alternatives, not lost media.
      bool kind_sent = false;
      for (const auto& c : made) kind_sent = kind_sent || c->Format()->GetKind() == f->GetKind();
      if (kind_sent) continue;
      const std::string codec = f->Codec().empty() ? format::FormatToString(f.get()) : f->Codec();
      logger
          .WithFields(
              {{"codec", codec}, {"camera", desc.base_url}, {"reason", "no WebRTC track for this codec"}})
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
