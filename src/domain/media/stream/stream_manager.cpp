#include "domain/media/stream/stream_manager.h"

#include <map>
#include <mutex>

#include "base/task.h"

namespace corvane::media::stream {

const base::Error& ErrStreamAlreadyExists() {
  static const base::Error err = base::Error::Sentinel("stream already exists");
  return err;
}

const base::Error& ErrStreamNotFound() {
  static const base::Error err = base::Error::Sentinel("stream not found");
  return err;
}

namespace {

class defaultStreamManager final : public StreamManager {
 public:
  explicit defaultStreamManager(logging::Logger logger) : logger_(std::move(logger)) {}

  base::Status Add(const MediaStreamID& id, CleanupFunc cleanup) override {
    std::lock_guard lock(mutex_);
    if (cleanup_.count(id) > 0) return base::Fail(ErrStreamAlreadyExists());
    cleanup_.emplace(id, std::move(cleanup));
    logger_.WithField("streamID", id).Trace("Registered new media stream");
    return base::Ok();
  }

  std::size_t Count() const override {
    std::lock_guard lock(mutex_);
    return cleanup_.size();
  }

  std::vector<MediaStreamID> List() const override {
    std::lock_guard lock(mutex_);
    std::vector<MediaStreamID> ids;
    ids.reserve(cleanup_.size());
    for (const auto& [id, _] : cleanup_) ids.push_back(id);
    return ids;
  }

  base::Status Remove(const MediaStreamID& id) override {
    CleanupFunc action;
    {
      std::lock_guard lock(mutex_);
      auto it = cleanup_.find(id);
      if (it == cleanup_.end()) return base::Fail(ErrStreamNotFound());
      action = std::move(it->second);
      cleanup_.erase(it);
    }
    logger_.WithField("streamID", id).Trace("Stopping media stream");
    if (!action) return base::Ok();
    base::Status result = base::Ok();
    try {
      result = action();
    } catch (const std::exception& e) {
      result = base::Fail(std::string("stream cleanup failed: ") + e.what());
    } catch (...) {
      result = base::Fail("stream cleanup failed");
    }
    if (!result)
      logger_.WithField("streamID", id).WithError(result.error()).Error("Error during stream cleanup");
    return result;
  }

  // The sessions end in parallel, so that shutdown waits for the slowest clean-up, not their sum.
  base::Status RemoveAll() override {
    const std::vector<MediaStreamID> ids = List();
    std::vector<base::Status> results(ids.size(), base::Ok());
    {
      base::TaskGroup cleanups("stream_cleanup");
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!cleanups.Start("stream_cleanup", [this, &ids, &results, i](const base::Context&) {
              results[i] = Remove(ids[i]);
            })) {
          results[i] = Remove(ids[i]);
        }
      }
      cleanups.Join();
    }
    for (const auto& r : results) {
      if (!r) return r;
    }
    return base::Ok();
  }

 private:
  logging::Logger logger_;
  mutable std::mutex mutex_;
  std::map<MediaStreamID, CleanupFunc> cleanup_;
};

}  // namespace

std::shared_ptr<StreamManager> NewStreamManager(const logging::Logger& logger) {
  return std::make_shared<defaultStreamManager>(logger.WithField("component", "stream_manager"));
}

}  // namespace corvane::media::stream
