#include "domain/media/source_manager.h"

#include <fmt/format.h>

#include <condition_variable>
#include <set>

namespace corvane::media {

std::int64_t GetSourcePriority(const std::string& type) {
  if (type == "raspberrypi") return 100;
  if (type == "usb") return 90;
  if (type == "rtsp") return 80;
  return 50;
}

namespace {

struct sourceReference {
  std::shared_ptr<MediaSource> source;
  std::int64_t refCount = 0;
  std::string sourceID;
  corvanedb::MediaSource sourceConfig;  // the row as it was when the source was made
};

class sourceManager final : public SourceManager {
 public:
  explicit sourceManager(const logging::Logger& logger)
      : logger_(logger.WithField("component", "source_manager")),
        resources_(NewCameraResourceManager(logger.WithField("component", "camera_resource_manager"))) {}

  base::Result<std::shared_ptr<MediaSource>> GetOrCreateSource(const corvanedb::MediaSource& row,
                                                               MediaFactory& factory) override {
    std::unique_lock lock(mutex_);
    // A source of this row that is still stopping keeps its camera until it has stopped.
    stopped_.wait(lock, [&] { return !stopping_.contains(row.ID); });
    if (auto it = sources_.find(row.ID); it != sources_.end()) {
      sourceReference& ref = it->second;
      ++ref.refCount;
      logger_.WithField("source_id", row.ID)
          .WithField("ref_count", ref.refCount)
          .Debug("Reusing existing media source");
      if (ref.source->GetStatus() == kSourceError) {
        if (auto st = replaceFailed(ref, factory); !st) {
          --ref.refCount;
          return base::Fail(st.error());
        }
        return ref.source;
      }
      if (!IsSourceStarted(ref.source->GetStatus())) {
        logger_.WithField("source_id", row.ID).Info("Starting existing media source");
        if (auto st = ref.source->Start(); !st) {
          --ref.refCount;
          return base::Fail(base::Wrap(st.error(), "failed to start existing media source"));
        }
      }
      return ref.source;
    }
    logger_.WithField("source_id", row.ID).Info("Creating new media source");
    if (auto st = allocateCameraResource(row); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to allocate camera resource"));
    }
    auto made = factory.CreateMediaSource(row);
    if (!made) {
      releaseCameraResource(row);
      return base::Fail(base::Wrap(made.error(), "failed to create media source"));
    }
    std::shared_ptr<MediaSource> source = *made;
    if (auto st = source->Start(); !st) {
      // Nothing of a failed start may keep running.
      (void)source->Stop();  // the start's error is the one returned
      releaseCameraResource(row);
      return base::Fail(base::Wrap(st.error(), "failed to start media source"));
    }
    sources_[row.ID] = sourceReference{source, 1, row.ID, row};
    return source;
  }

  // The last release stops the source outside the registry's lock, so that releases of other
  // sources (the stream sessions ending together at shutdown) do not wait for this stop; joins of
  // the same row wait for it.
  base::Status ReleaseSource(const std::string& source_id) override {
    sourceReference stopping;
    {
      std::lock_guard lock(mutex_);
      auto it = sources_.find(source_id);
      if (it == sources_.end()) return base::Fail(fmt::format("source {} not found", source_id));
      sourceReference& ref = it->second;
      --ref.refCount;
      logger_.WithField("source_id", source_id)
          .WithField("ref_count", ref.refCount)
          .Debug("Released media source reference");
      if (ref.refCount > 0) return base::Ok();
      logger_.WithField("source_id", source_id).Info("Stopping media source (no more references)");
      stopping = std::move(ref);
      sources_.erase(it);
      stopping_.insert(source_id);
    }
    (void)stopping.source->Stop();  // released all the same, stopped or not
    {
      std::lock_guard lock(mutex_);
      releaseCameraResource(stopping.sourceConfig);
      stopping_.erase(source_id);
    }
    stopped_.notify_all();
    return base::Ok();
  }

  void StopAll() override {
    std::lock_guard lock(mutex_);
    logger_.Info("Stopping all managed media sources");
    for (auto& [id, ref] : sources_) {
      logger_.WithField("source_id", id).Debug("Stopping media source");
      (void)ref.source->Stop();  // released all the same, stopped or not
      releaseCameraResource(ref.sourceConfig);
    }
    sources_.clear();
  }

  std::size_t Count() override {
    std::lock_guard lock(mutex_);
    return sources_.size();
  }

 private:
  // A source whose run failed cannot start again, and its stream sessions release it only once
  // they have learnt of the end. A join that comes first gets a fresh source in its place, made
  // from the same row under the same camera claim; the pending releases count the new one down.
  // On failure the failed source stays. REQUIRES: mutex_ held.
  base::Status replaceFailed(sourceReference& ref, MediaFactory& factory) {
    logger_.WithField("source_id", ref.sourceID).Info("Replacing failed media source");
    auto made = factory.CreateMediaSource(ref.sourceConfig);
    if (!made) return base::Fail(base::Wrap(made.error(), "failed to create media source"));
    std::shared_ptr<MediaSource> source = *made;
    if (auto st = source->Start(); !st) {
      (void)source->Stop();  // the start's error is the one that matters
      return base::Fail(base::Wrap(st.error(), "failed to start media source"));
    }
    // Waits for the failed run's own end, which never calls into the registry.
    (void)ref.source->Stop();  // the failed source is replaced, stopped or not
    ref.source = std::move(source);
    return base::Ok();
  }

  // REQUIRES: mutex_ held.
  base::Status allocateCameraResource(const corvanedb::MediaSource& row) {
    auto config = nlohmann::json::parse(row.Config, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      logger_.WithField("error", "source config is not a JSON object")
          .WithField("source_id", row.ID)
          .Warn("Failed to parse source config for resource allocation");
      return base::Ok();
    }
    return resources_->AllocateResource(row.ID, GetCameraResourceForSource(row.Type, config),
                                        GetSourcePriority(row.Type));
  }

  // REQUIRES: mutex_ held.
  void releaseCameraResource(const corvanedb::MediaSource& row) {
    auto config = nlohmann::json::parse(row.Config, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
      logger_.WithField("error", "source config is not a JSON object")
          .WithField("source_id", row.ID)
          .Warn("Failed to parse source config for resource release");
      return;
    }
    if (auto st = resources_->ReleaseResource(row.ID, GetCameraResourceForSource(row.Type, config)); !st) {
      logger_.WithError(st.error()).WithField("source_id", row.ID).Warn("Failed to release camera resource");
    }
  }

  logging::Logger logger_;
  std::shared_ptr<CameraResourceManager> resources_;
  std::mutex mutex_;  // guards the fields below; held across factory, Start and claim calls
  std::condition_variable stopped_;
  std::map<std::string, sourceReference> sources_;
  std::set<std::string> stopping_;  // rows whose last release is stopping their source
};

}  // namespace

std::shared_ptr<SourceManager> NewSourceManager(const logging::Logger& logger) {
  return std::make_shared<sourceManager>(logger);
}

}  // namespace corvane::media
