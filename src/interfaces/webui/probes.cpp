#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/name_lookup.h"
#include "interfaces/webui/router.h"

namespace corvane::webui {

namespace {

class ProbeReachability final : public Reachability {
 public:
  explicit ProbeReachability(ProbeOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  ReachabilityResult Check() override {
    for (const auto& url : options_.urls) {
      if (Probe(url)) return {true, ""};
    }
    return Resolves() ? ReachabilityResult{false, "Cannot reach internet services"}
                      : ReachabilityResult{false, "DNS resolution failed"};
  }

 private:
  bool Probe(const std::string& url) const {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.probe_timeout.count()));
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return rc == CURLE_OK && status > 0 && status < 400;
  }

  // The system resolver has no time limit of its own: the look-up runs on a task of its own and
  // is abandoned at the bound (counted as failed).
  bool Resolves() const {
    base::NameLookupRequest request;
    request.thread_name = "dns-probe";
    request.host = options_.dns_name;
    request.hints.ai_socktype = SOCK_STREAM;
    return base::LookUpNameBy(std::move(request), std::chrono::steady_clock::now() + options_.dns_bound)
        .Found();
  }

  const ProbeOptions options_;
};

}  // namespace

std::shared_ptr<Reachability> NewProbeReachability(ProbeOptions options) {
  return std::make_shared<ProbeReachability>(std::move(options));
}

base::Result<std::string> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  if (argv.empty()) return base::Fail("no program given");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), bound);
  auto run = base::RunProgram(ctx, argv[0], {argv.begin() + 1, argv.end()},
                              base::RunOptions{.capture_output = true, .include_stderr = false});
  const bool timed_out = ctx.Done();  // then the child was killed
  cancel();
  if (!run) return base::Fail(run.error());
  if (!run->status.Success()) {
    if (timed_out) return base::Fail(fmt::format("{}: timed out", argv[0]));
    return base::Fail(
        fmt::format("{}: exit status {}", argv[0], run->status.signal == 0 ? run->status.code : -1));
  }
  return std::move(run->output);
}

}  // namespace corvane::webui
