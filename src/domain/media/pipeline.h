// A media pipeline: one source and an ordered list of destinations, started in order under time
// limits and stopped in reverse order. Every timed call runs on a task of its own; at the limit
// the pipeline stops waiting, and the abandoned call finishes by itself with its result dropped.
//
// The pipeline never stops its source: a source is shared by every stream session of its row, and
// the source registry stops it when its last user releases it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/media/destination.h"
#include "domain/media/source/source.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// "pipeline already active", "no source configured", "no destinations configured".
const base::Error& ErrPipelineAlreadyActive();
const base::Error& ErrNoSourceConfigured();
const base::Error& ErrNoDestinationsConfigured();

inline constexpr std::string_view kPipelineIdle = "idle";
inline constexpr std::string_view kPipelineActive = "active";
inline constexpr std::string_view kPipelineFailed = "failed";
inline constexpr std::string_view kPipelineStopped = "stopped";

// Time limits; the defaults are the product's.
struct MediaPipelineOptions {
  std::chrono::milliseconds source_start{15000};
  std::chrono::milliseconds stream_wait{30000};
  std::chrono::milliseconds poll_interval{200};
  std::chrono::milliseconds destination_stop{5000};  // in Stop and RemoveDestination
  std::chrono::milliseconds rollback_stop{3000};     // stopping started destinations after a failed start
};

// Thread-safe: one reader/writer lock; the changing operations hold it for their whole run,
// timed waits included, the getters share it.
class MediaPipeline {
 public:
  virtual ~MediaPipeline() = default;
  virtual base::Status AddDestination(const std::shared_ptr<MediaDestination>& destination) = 0;
  virtual std::map<int, std::string> GetDestinationStatuses() = 0;
  virtual std::vector<std::shared_ptr<MediaDestination>> GetDestinations() = 0;
  // "none" without a source.
  virtual std::string GetSourceStatus() = 0;
  virtual std::string GetStatus() = 0;
  virtual base::Status RemoveDestination(const std::shared_ptr<MediaDestination>& destination) = 0;
  virtual base::Status SetSource(const std::shared_ptr<MediaSource>& source) = 0;
  // Starts the source (unless already started), waits for its stream, starts the destinations in
  // order; a failure stops the destinations this call started and leaves the pipeline "failed".
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Stops the destinations from last to first; acts only on an active pipeline.
  virtual base::Status Stop() = 0;
  // The source's stream ended under an active pipeline: stops the destinations as Stop does (so
  // their tracks end) and leaves the pipeline "failed" when `failure` is set, else "stopped".
  // Does nothing on a pipeline that is not active.
  virtual base::Status EndOfStream(const std::optional<base::Error>& failure) = 0;
};

// Status "idle", no source, no destinations. `logger` is used as given.
std::shared_ptr<MediaPipeline> NewMediaPipeline(logging::Logger logger, MediaPipelineOptions options = {});

}  // namespace corvane::media
