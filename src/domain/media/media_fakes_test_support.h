// Fake sources, destinations and a fake factory for the media folder's tests: scripted results,
// gates that hold a call until the test opens them, and counts of the calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/media/destination.h"
#include "domain/media/media_factory.h"
#include "domain/media/media_test_support.h"
#include "domain/media/source/source.h"

namespace corvane::media::testing {

// Holds callers until opened.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A source without WaitForStream: Start sets "streaming" and makes the stream at once unless
// told otherwise.
class FakeSource : public MediaSource {
 public:
  std::optional<base::Error> start_error;
  std::shared_ptr<Gate> start_gate;  // Start waits here when set
  std::function<void()> stop_hook;   // runs at the beginning of Stop when set
  bool stream_on_start = true;
  std::function<std::shared_ptr<stream::MediaStream>()> make_stream = [] { return testing::NewH264Stream(); };

  std::shared_ptr<stream::MediaStream> GetMediaStream() override {
    std::lock_guard lock(mu_);
    return stream_;
  }
  SourceStatus GetStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  base::Status Start() override {
    starts++;
    if (start_gate) start_gate->Pass();
    std::lock_guard lock(mu_);
    if (start_error) {
      status_ = std::string(kSourceError);
      return base::Fail(*start_error);
    }
    status_ = std::string(stream_on_start ? kSourceStreaming : kSourceConnecting);
    if (stream_on_start) stream_ = make_stream();
    return base::Ok();
  }
  base::Status Stop() override {
    stops++;
    if (stop_hook) stop_hook();
    std::lock_guard lock(mu_);
    status_ = std::string(kSourceIdle);
    stream_.reset();
    return base::Ok();
  }

  // The test side.
  void SetStatus(std::string_view s) {
    std::lock_guard lock(mu_);
    status_ = std::string(s);
  }
  void MakeStream() {
    std::lock_guard lock(mu_);
    stream_ = testing::NewH264Stream();
    status_ = std::string(kSourceStreaming);
  }

  std::atomic<int> starts{0}, stops{0};

 protected:
  std::mutex mu_;
  std::string status_{kSourceIdle};
  std::shared_ptr<stream::MediaStream> stream_;
};

// A source with WaitForStream that returns a scripted error or waits for MakeStream.
class FakeWaitingSource final : public FakeSource, public StreamWaiter {
 public:
  std::optional<base::Error> wait_error;
  base::Result<std::shared_ptr<stream::MediaStream>> WaitForStream(const base::Context& ctx) override {
    waits++;
    if (wait_error) return base::Fail(*wait_error);
    while (!ctx.WaitFor(std::chrono::milliseconds(2))) {
      if (auto s = GetMediaStream()) return s;
    }
    if (auto s = GetMediaStream()) return s;
    return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
  }
  std::atomic<int> waits{0};
};

// A source whose run can end by itself: EndRun drops the stream, sets "error" (with a failure) or
// "idle", and reports the end of the stream to its listeners, as the RTSP and UDP sources do.
class FakeEndingSource final : public FakeSource, public StreamEndNotifier {
 public:
  std::uint64_t AddStreamEndListener(Listener l) override { return listeners_.Add(std::move(l)); }
  void RemoveStreamEndListener(std::uint64_t id) override { listeners_.Remove(id); }
  base::Status Start() override {
    {
      std::lock_guard lock(mu_);
      if (status_ != kSourceIdle) return base::Fail("source already " + status_ + ", cannot start");
    }
    return FakeSource::Start();
  }
  // As the RTSP and UDP sources: a run that already ended keeps the status its end gave.
  base::Status Stop() override {
    stops++;
    std::lock_guard lock(mu_);
    if (IsSourceStarted(status_)) status_ = std::string(kSourceIdle);
    stream_.reset();
    return base::Ok();
  }
  // With `report` false the end is only reported at ReportEnd (the moment between a run's end and
  // its listeners).
  void EndRun(std::optional<base::Error> failure, bool report = true) {
    {
      std::lock_guard lock(mu_);
      ended_ = StreamEnd{std::move(stream_), failure};
      status_ = std::string(failure ? kSourceError : kSourceIdle);
    }
    if (report) ReportEnd();
  }
  void ReportEnd() {
    StreamEnd end;
    {
      std::lock_guard lock(mu_);
      end = ended_;
    }
    listeners_.Notify(end);
  }

 private:
  StreamEndListeners listeners_;
  StreamEnd ended_;  // guarded by mu_
};

class FakeDestination final : public MediaDestination,
                              public SessionAcceptor,
                              public SessionRemover,
                              public DeliveryReport {
 public:
  explicit FakeDestination(std::shared_ptr<std::vector<std::string>> journal = nullptr, std::string name = "")
      : journal_(std::move(journal)), name_(std::move(name)) {}

  std::optional<base::Error> start_error, stop_error, add_error;
  std::shared_ptr<Gate> stop_gate;
  std::optional<bool> DeliversNothing() override {
    std::lock_guard lock(mu_);
    return delivers_nothing;
  }
  void SetDeliversNothing(std::optional<bool> v) {
    std::lock_guard lock(mu_);
    delivers_nothing = v;
  }
  std::string GetStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  base::Status Start(const base::Context&, const std::shared_ptr<stream::MediaStream>& s) override {
    note("start");
    std::lock_guard lock(mu_);
    if (start_error) return base::Fail(*start_error);
    status_ = std::string(kDestinationActive);
    stream_ = s;
    return base::Ok();
  }
  base::Status Stop() override {
    note("stop");
    if (stop_gate) stop_gate->Pass();
    std::lock_guard lock(mu_);
    if (status_ == kDestinationActive) status_ = std::string(kDestinationStopped);
    stream_.reset();
    if (stop_error) return base::Fail(*stop_error);
    return base::Ok();
  }
  base::Status AddSession(const std::shared_ptr<session::WebSession>&) override {
    note("add_session");
    if (add_error) return base::Fail(*add_error);
    return base::Ok();
  }
  base::Status RemoveSession(const std::string&) override {
    note("remove_session");
    return base::Ok();
  }

 private:
  void note(const std::string& what) {
    if (journal_) {
      std::lock_guard lock(journal_mu_);
      journal_->push_back(name_ + what);
    }
  }
  std::shared_ptr<std::vector<std::string>> journal_;
  std::string name_;
  std::mutex journal_mu_;
  std::mutex mu_;
  std::string status_{kDestinationIdle};
  std::shared_ptr<stream::MediaStream> stream_;
  std::optional<bool> delivers_nothing;  // what DeliversNothing answers
};

// Builds sources and destinations through scripted makers and counts the calls.
class FakeFactory final : public MediaFactory {
 public:
  std::function<base::Result<std::shared_ptr<MediaSource>>(const corvanedb::MediaSource&)> make_source =
      [](const corvanedb::MediaSource&) -> base::Result<std::shared_ptr<MediaSource>> {
    return std::make_shared<FakeSource>();
  };
  std::function<base::Result<std::shared_ptr<MediaDestination>>(const corvanedb::MediaDestination&)>
      make_destination =
          [](const corvanedb::MediaDestination& row) -> base::Result<std::shared_ptr<MediaDestination>> {
    if (row.Type != "webrtc") return base::Fail("unsupported media type: " + row.Type);
    return std::make_shared<FakeDestination>();
  };

  base::Result<std::shared_ptr<MediaDestination>> CreateMediaDestination(
      const corvanedb::MediaDestination& row) override {
    destinations++;
    return make_destination(row);
  }
  base::Result<std::shared_ptr<MediaSource>> CreateMediaSource(const corvanedb::MediaSource& row) override {
    sources++;
    return make_source(row);
  }
  std::atomic<int> sources{0}, destinations{0};
};

}  // namespace corvane::media::testing
