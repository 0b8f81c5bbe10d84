#include "infrastructure/logging/loki_hook.h"

#include <curl/curl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/field_value.h"
#include "base/json_text.h"

namespace corvane::logging {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Text fields of this many bytes or more are neither labels nor part of the line.
constexpr std::size_t kMaxLabelBytes = 100;
// Full batches waiting for the sender; beyond this a slow server costs batches, not memory.
constexpr std::size_t kMaxPendingBatches = 10;
// Response bytes kept for the error text of a failed send.
constexpr std::size_t kMaxResponseBytes = 64 * 1024;

LokiHookConfig Normalize(LokiHookConfig c) {
  const LokiHookConfig d;
  if (c.BatchSize <= 0) c.BatchSize = d.BatchSize;
  if (c.Timeout <= 0ms) c.Timeout = d.Timeout;
  if (c.FlushTimeout <= 0ms) c.FlushTimeout = d.FlushTimeout;
  if (c.MaxRetries <= 0) c.MaxRetries = d.MaxRetries;
  if (c.ProbeWaitUnit <= 0ms) c.ProbeWaitUnit = d.ProbeWaitUnit;
  if (c.CloseTimeout <= 0ms) c.CloseTimeout = d.CloseTimeout;
  return c;
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

base::Result<std::string> Gzip(std::string_view in) {
  if (in.size() > UINT_MAX) return base::Fail("payload too large");
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("gzip initialisation failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail(fmt::format("gzip failed with code {}", rc));
  out.resize(written);
  return out;
}

std::int64_t SteadyNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// One libcurl multi handle with its easy handle, used by one thread at a time. The multi handle
// keeps connections alive between sends and lets Close wake a transfer that is waiting.
struct LokiHook::Transfer {
  struct Response {
    long status = 0;
    std::string body;
  };

  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  // Steady-clock nanoseconds after which a transfer is aborted.
  std::atomic<std::int64_t> abort_at{INT64_MAX};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Thread-safe: moves the abort limit and wakes a waiting transfer to notice it.
  void AbortAt(Clock::time_point t) {
    abort_at.store(SteadyNanos(t));
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() < kMaxResponseBytes) body->append(data, std::min(n, kMaxResponseBytes - body->size()));
    return n;
  }

  // A GET when `post_body` is null, else a POST of it. The request's own limit is `timeout`, the
  // earlier of it and `limit` or `abort_at` ends it.
  base::Result<Response> Perform(const std::string& url, const std::string* post_body,
                                 const std::vector<std::string>& headers, std::chrono::milliseconds timeout,
                                 Clock::time_point limit) {
    if (multi == nullptr || easy == nullptr) {
      return base::Fail("failed to create request: libcurl handle unavailable");
    }
    curl_easy_reset(easy);
    Response response;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* header_list = nullptr;
    for (const auto& h : headers) header_list = curl_slist_append(header_list, h.c_str());

    bool set_ok = true;
    auto set = [&](CURLoption opt, auto value) {
      set_ok = set_ok && curl_easy_setopt(easy, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
    set(CURLOPT_HTTPHEADER, header_list);
    if (post_body != nullptr) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, post_body->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (!set_ok || curl_multi_add_handle(multi, easy) != CURLM_OK) {
      curl_slist_free_all(header_list);
      return base::Fail("failed to create request: invalid request options");
    }

    const Clock::time_point own_limit = std::min(Clock::now() + timeout, limit);
    bool aborted = false;
    std::string multi_error;
    for (;;) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      const auto now = Clock::now();
      const auto stop_at = std::min(own_limit, Clock::time_point(std::chrono::nanoseconds(abort_at.load())));
      if (now >= stop_at) {
        aborted = true;
        break;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - now) + 1ms;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                      nullptr);
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_slist_free_all(header_list);

    if (aborted) return base::Fail("failed to send request: request aborted at its time limit");
    if (!multi_error.empty()) return base::Fail("failed to send request: " + multi_error);
    if (result != CURLE_OK) {
      return base::Fail(
          fmt::format("failed to send request: {}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
    }
    response.status = status;
    return response;
  }
};

std::string LokiBaseURL(std::string_view host, std::string_view port) {
  if (port.empty() || port == "443") return fmt::format("https://{}", host);
  return fmt::format("http://{}:{}", host, port);
}

LokiHook::LokiHook(std::string base_url, std::string hostname, std::string version, LokiHookConfig config)
    : base_url_(std::move(base_url)),
      url_(base_url_ + std::string(kLokiPushPath)),
      hostname_(std::move(hostname)),
      version_(std::move(version)),
      config_(Normalize(config)),
      sender_transfer_(std::make_unique<Transfer>()),
      probe_transfer_(std::make_unique<Transfer>()) {
  buffer_.reserve(static_cast<std::size_t>(config_.BatchSize));
}

LokiHook::~LokiHook() { Close(); }

std::shared_ptr<LokiHook> NewLokiHook(std::string base_url, std::string hostname, std::string version,
                                      LokiHookConfig config) {
  std::shared_ptr<LokiHook> hook(
      new LokiHook(std::move(base_url), std::move(hostname), std::move(version), config));
  hook->Start();
  return hook;
}

void LokiHook::Start() {
  // Both threads are joined by Close, which the destructor runs, so `this` outlives them.
  sender_ = base::Task("loki-sender", [this](std::stop_token) { runSender(); });
  probe_ = base::Task("loki-probe", [this](std::stop_token stop) { runProbe(stop); });
}

std::vector<Level> LokiHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo};
}

LokiHook::logEntry LokiHook::BuildRecord(const Entry& entry) const {
  logEntry record;
  auto& labels = record.Stream;
  labels["app"] = "corvane-agent";
  labels["host"] = hostname_;
  labels["version"] = version_;
  labels["level"] = std::string(LevelName(entry.level));

  nlohmann::json extra = nlohmann::json::object();
  if (entry.fields) {
    for (const auto& [key, value] : *entry.fields) {
      if (const std::string* text = value.AsText()) {
        if (text->size() < kMaxLabelBytes) labels[key] = *text;
      } else {
        extra[key] = value.Json();
      }
    }
  }

  record.Values[0] = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(entry.time.time_since_epoch()).count());
  record.Values[1] = entry.message;
  if (!extra.empty()) {
    try {
      record.Values[1] = entry.message + " " + base::DumpJson(extra);
    } catch (const std::exception&) {
      record.Values[1] = entry.message;
    }
  }
  return record;
}

std::string LokiHook::EncodeBody(const std::vector<logEntry>& records) {
  nlohmann::json streams = nlohmann::json::array();
  for (const auto& r : records) {
    nlohmann::json stream = nlohmann::json::object();
    stream["stream"] = r.Stream;
    stream["values"] = nlohmann::json::array({nlohmann::json::array({r.Values[0], r.Values[1]})});
    streams.push_back(std::move(stream));
  }
  nlohmann::json body = nlohmann::json::object();
  body["streams"] = std::move(streams);
  return base::DumpJson(body);
}

base::Status LokiHook::Fire(const Entry& entry) {
  if (closed_.load() || enabled_.load() == 0) {
    dropped_count_.fetch_add(1);
    return base::Ok();
  }
  std::vector<logEntry> overflow;
  bool wake = false;
  try {
    logEntry record = BuildRecord(entry);
    std::lock_guard lock(buffer_mu_);
    if (stopping_) {
      dropped_count_.fetch_add(1);
      return base::Ok();
    }
    buffer_.push_back(std::move(record));
    if (buffer_.size() >= static_cast<std::size_t>(config_.BatchSize)) {
      if (pending_.size() < kMaxPendingBatches) {
        pending_.push_back(std::move(buffer_));
        wake = true;
      } else {
        overflow = std::move(buffer_);
      }
      buffer_ = {};
    }
  } catch (const std::exception&) {
    dropped_count_.fetch_add(1);
    return base::Ok();
  }
  if (wake) buffer_cv_.notify_one();
  if (!overflow.empty()) {
    failure_count_.fetch_add(1);
    StandardLogger().Debugf("Failed to send log batch: {}", "too many batches waiting to be sent");
  }
  return base::Ok();
}

void LokiHook::runSender() {
  auto next_tick = Clock::now() + config_.FlushTimeout;
  std::unique_lock lock(buffer_mu_);
  while (!stopping_) {
    std::vector<logEntry> batch;
    if (!pending_.empty()) {
      batch = std::move(pending_.front());
      pending_.pop_front();
    } else if (Clock::now() >= next_tick) {
      batch.swap(buffer_);
      next_tick = Clock::now() + config_.FlushTimeout;
    } else {
      buffer_cv_.wait_until(lock, next_tick);
      continue;
    }
    lock.unlock();
    flush(std::move(batch), Clock::time_point::max());
    lock.lock();
  }

  // Last send: everything still waiting, in the order it was buffered, within the close limit.
  std::vector<logEntry> rest;
  for (auto& batch : pending_) std::move(batch.begin(), batch.end(), std::back_inserter(rest));
  pending_.clear();
  std::move(buffer_.begin(), buffer_.end(), std::back_inserter(rest));
  buffer_.clear();
  const auto limit = close_limit_;
  lock.unlock();
  flush(std::move(rest), limit);
}

void LokiHook::flush(std::vector<logEntry> records, Clock::time_point limit) {
  if (records.empty()) return;
  base::Status status = base::Fail("failed to send request: unknown failure");
  try {
    status = post(*sender_transfer_, records, limit);
  } catch (const std::exception& e) {
    status = base::Fail(fmt::format("failed to marshal payload: {}", e.what()));
  }
  if (status) {
    sent_count_.fetch_add(records.size());
    return;
  }
  failure_count_.fetch_add(1);
  StandardLogger().Debugf("Failed to send log batch: {}", status.error().Message());
}

base::Status LokiHook::post(Transfer& transfer, const std::vector<logEntry>& records,
                            Clock::time_point limit) {
  std::string body = EncodeBody(records);
  std::vector<std::string> headers = {"Content-Type: application/json", "Expect:"};
  if (config_.Compression) {
    auto compressed = Gzip(body);
    if (!compressed) return base::Fail(base::Wrap(compressed.error(), "failed to compress payload"));
    body = std::move(*compressed);
    headers.emplace_back("Content-Encoding: gzip");
  }
  auto response = transfer.Perform(url_, &body, headers, config_.Timeout, limit);
  if (!response) return base::Fail(response.error());
  if (response->status != 200 && response->status != 204) {
    return base::Fail(fmt::format("unexpected status {}: {}", response->status, response->body));
  }
  return base::Ok();
}

void LokiHook::runProbe(std::stop_token stop) {
  const std::string probe_url = base_url_ + std::string(kLokiReadyPath);
  const auto log = StandardLogger();
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  for (int attempt = 1; attempt <= config_.MaxRetries; ++attempt) {
    if (stop.stop_requested()) return;
    auto response =
        probe_transfer_->Perform(probe_url, nullptr, {}, config_.Timeout, Clock::time_point::max());
    if (response && response->status == 200) {
      enabled_.store(1);
      log.Debug("Loki connection verified");
      return;
    }
    // Aborted by Close: the server was not judged, so the push is not switched off.
    if (stop.stop_requested()) return;
    if (!response) {
      log.Debugf("Loki connection attempt {} failed: {}", attempt, response.error().Message());
    } else {
      log.Debugf("Loki connection attempt {}: unexpected status {}", attempt, response->status);
    }
    std::unique_lock lock(wait_mu);
    wait_cv.wait_for(lock, stop, config_.ProbeWaitUnit * attempt, [] { return false; });
    if (stop.stop_requested()) return;
  }
  log.Warn("Loki server not available after retries. Disabling Loki logging.");
  enabled_.store(0);
}

void LokiHook::Close() {
  std::lock_guard close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  const auto limit = Clock::now() + config_.CloseTimeout;
  {
    std::lock_guard lock(buffer_mu_);
    stopping_ = true;
    close_limit_ = limit;
  }
  buffer_cv_.notify_all();
  sender_transfer_->AbortAt(limit);
  probe_.RequestStop();
  probe_transfer_->AbortAt(Clock::now());
  sender_.Join();
  probe_.Join();
}

LokiMetrics LokiHook::GetMetrics() const {
  return {sent_count_.load(), failure_count_.load(), dropped_count_.load()};
}

namespace {

struct LokiTarget {
  std::string hostname;
  std::string url;
};

LokiTarget Target(std::string_view host, std::string_view port) {
  return {HostName(), LokiBaseURL(host, port)};
}

}  // namespace

std::shared_ptr<Hook> MakeLokiHook(std::string host, std::string port, std::string version) {
  if (IsBlank(host)) return nullptr;
  auto target = Target(host, port);
  return NewLokiHook(std::move(target.url), std::move(target.hostname), std::move(version), LokiHookConfig{});
}

std::shared_ptr<LokiHook> RegisterLokiHook(const Logger& root, std::string host, std::string port,
                                           std::string version) {
  if (IsBlank(host)) {
    root.Debug("Loki host not configured or invalid, skipping remote logging");
    return nullptr;
  }
  auto target = Target(host, port);
  const Logger log =
      root.WithField("hostname", target.hostname).WithField("url", target.url).WithField("version", version);
  log.Debug("Setting up Loki logging");
  auto hook = NewLokiHook(target.url, target.hostname, version, LokiHookConfig{});
  root.Core()->AddHook(hook);
  log.Info("Configured Loki logging");
  return hook;
}

}  // namespace corvane::logging
