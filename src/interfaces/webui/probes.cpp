#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/task.h"
#include "interfaces/webui/router.h"

extern char** environ;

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
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };
    auto shared = std::make_shared<Shared>();
    base::Detach("dns-probe", [shared, name = options_.dns_name] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const bool ok = ::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0;
      if (res != nullptr) ::freeaddrinfo(res);
      std::lock_guard lock(shared->mu);
      shared->done = true;
      shared->ok = ok;
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    shared->cv.wait_for(lock, options_.dns_bound, [&] { return shared->done; });
    return shared->done && shared->ok;
  }

  const ProbeOptions options_;
};

}  // namespace

std::shared_ptr<Reachability> NewProbeReachability(ProbeOptions options) {
  return std::make_shared<ProbeReachability>(std::move(options));
}

base::Result<std::string> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  if (argv.empty()) return base::Fail("no program given");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  std::vector<std::string> copies(argv);
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, copies[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::Fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::Fail(fmt::format("{}: timed out", argv[0]));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(
        fmt::format("{}: exit status {}", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return out;
}

}  // namespace corvane::webui
