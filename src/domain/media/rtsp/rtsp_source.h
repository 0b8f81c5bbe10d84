// The media source of kind "rtsp": one RTSP pull connection per start, whose media stream is
// handed to every waiter. It never reconnects: a failed or lost connection leaves it "error".
//
// Threads: Start returns at once; each start runs one background task (connect, then wait for the
// session's end), owned by the source. Stop cancels that run and waits for its clean-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/media/rtsp/rtsp_client.h"
#include "domain/media/source/source.h"
#include "domain/media/source/source_state.h"
#include "domain/media/source/stream_outcome.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// One RTSP client connection as the source drives it (rtsp::RTSPClient in production).
class RTSPConnection {
 public:
  virtual ~RTSPConnection() = default;
  virtual base::Status Start() = 0;
  virtual std::shared_ptr<stream::MediaStream> GetStream() const = 0;
  // Until the session ends or `scope` ends (the connection is then closed).
  virtual base::Status Wait(const base::Context& scope) = 0;
  // Ends the connection and waits for it; later calls do nothing.
  virtual void Close() = 0;
};

// Builds the connection of one run; receives the real URL, credentials included.
using RTSPConnector = std::function<std::shared_ptr<RTSPConnection>(
    const logging::Logger& logger, const std::string& url, const std::string& transport)>;

// Connections through the RTSP client (time-outs and read sizes as the client sets them).
RTSPConnector DefaultRTSPConnector(rtsp::RTSPClientTuning tuning = {});

class RTSPSource final : public MediaSource,
                         public StreamWaiter,
                         public StreamEndNotifier,
                         public std::enable_shared_from_this<RTSPSource> {
 public:
  ~RTSPSource() override;

  std::shared_ptr<stream::MediaStream> GetMediaStream() override;
  SourceStatus GetStatus() override;
  // "source already %s, cannot start" unless idle; otherwise starts a run and returns.
  base::Status Start() override;
  // Always succeeds: cancels the current run once and waits for its clean-up.
  base::Status Stop() override;
  // The stream of the latest run, its failure, or at the end of `ctx` an RTSPConnectionError of
  // type "timeout" whose cause is the scope's reason. Every waiter of a run gets the same outcome.
  base::Result<std::shared_ptr<stream::MediaStream>> WaitForStream(const base::Context& ctx) override;

  // A run that ends by itself (not by Stop) after its stream was ready reports that stream.
  std::uint64_t AddStreamEndListener(Listener listener) override {
    return listeners_.Add(std::move(listener));
  }
  void RemoveStreamEndListener(std::uint64_t id) override { listeners_.Remove(id); }

  SourceStatus Status() { return GetStatus(); }
  // The URL with its password masked.
  const std::string& MaskedURL() const { return masked_url_; }
  const std::string& Transport() const { return transport_; }

 private:
  friend std::shared_ptr<RTSPSource> NewRTSPSource(const logging::Logger&, std::string, std::string,
                                                   RTSPConnector);
  RTSPSource(const logging::Logger& logger, std::string url, std::string transport, RTSPConnector connector);

  struct Run {
    base::Context ctx = base::Context::Background();
    base::Context::CancelFunc cancel;
    std::once_flag stop_once;
    std::shared_ptr<StreamOutcome> outcome = std::make_shared<StreamOutcome>();
    base::Context done = base::Context::Background();  // ends when the run's clean-up has finished
    base::Context::CancelFunc raise_done;
  };

  void run(const std::shared_ptr<Run>& r, const std::shared_ptr<RTSPConnection>& client);
  // `by_request`: the run was ended by Stop, so nobody is told that its stream ended.
  void cleanup(const std::shared_ptr<Run>& r, const std::shared_ptr<RTSPConnection>& client,
               std::optional<base::Error> final_error, bool by_request = false);

  const std::string url_;  // credentials included: given to the client only
  const std::string masked_url_;
  const std::string transport_;  // "automatic" for an empty one
  logging::Logger logger_;
  RTSPConnector connector_;

  SourceState state_;        // changed and read under mutex_
  std::shared_mutex mutex_;  // guards the fields below
  std::shared_ptr<stream::MediaStream> current_stream_;
  std::shared_ptr<Run> run_;
  std::chrono::steady_clock::time_point start_time_{};
  StreamEndListeners listeners_;

  base::TaskGroup tasks_{"rtsp_source"};  // last: its destructor ends and joins the runs first
};

// Status "idle", no stream, no run; never fails. An empty transport is stored as "automatic"
// (the log field "transport" keeps it as given).
std::shared_ptr<RTSPSource> NewRTSPSource(const logging::Logger& logger, std::string url,
                                          std::string transport, RTSPConnector connector = {});

}  // namespace corvane::media
