// Test and benchmark support: the headless Chromium driver (tests/peers/browser) over pipes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::media::webrtc::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// A copy in the build tree, where its npm packages go.
inline const std::string kPeerDir = std::string(CORVANE_NODE_PEERS_DIR) + "/browser";

// Installs the driver's npm dependencies once (under a lock, so parallel tests share it).
inline bool InstallBrowserDriver() {
  const std::string install =
      "cd " + kPeerDir +
      " && flock .install.lock sh -c 'cmp -s package-lock.json node_modules/.installed-lock || { npm ci "
      "--offline "
      "--no-audit --no-fund --silent && cp package-lock.json node_modules/.installed-lock; }' "
      ">/dev/null 2>&1";
  return std::system(install.c_str()) == 0;
}

// The node driver with JSON lines both ways.
class BrowserPeer {
 public:
  using Handler = std::function<void(const json&)>;

  // `script`: the page driver under tests/peers (default: the browser folder's webrtc_peer.js).
  bool Start(Handler handler, std::string script = kPeerDir + "/webrtc_peer.js") {
    return StartProgram(std::move(handler), {"node", std::move(script)});
  }

  // Another peer program speaking the same JSON lines (it says {"type":"ready"} first).
  bool StartProgram(Handler handler, std::vector<std::string> argv) {
    handler_ = std::move(handler);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    reader_ = std::thread([this] { Read(); });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return ready_; });
  }

  void Send(const json& j) {
    const std::string line = j.dump() + "\n";
    std::lock_guard lock(write_mu_);
    if (in_ >= 0) (void)!write(in_, line.data(), line.size());
  }

  // Ends the driver and joins the reader: once it returns, the handler is not called again.
  // Whoever owns the state the handler touches calls it before that state goes.
  void Stop() {
    {
      std::lock_guard lock(write_mu_);
      if (in_ >= 0) close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  ~BrowserPeer() { Stop(); }

 private:
  void Read() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.value("type", "") == "ready") {
          std::lock_guard lock(mu_);
          ready_ = true;
          cv_.notify_all();
          continue;
        }
        if (j.value("type", "") == "log" && !quiet_)
          std::fprintf(stderr, "browser: %s\n", j.value("msg", "").c_str());
        handler_(j);
      }
    }
  }

  Handler handler_;
  bool quiet_ = std::getenv("CORVANE_BROWSER_QUIET") != nullptr;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mu_, write_mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace corvane::media::webrtc::testing
