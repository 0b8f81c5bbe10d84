// corvane-agent: the device agent and the operator's command-line tool.
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "application/providers/network_provider.h"
#include "base/process.h"
#include "cmd/agent/cli.h"
#include "corvane/build_info.h"
#include "domain/database/default_destination.h"
#include "domain/session/webrtc_config.h"
#include "infrastructure/config/config.h"

namespace {
constexpr int kMallocArenas = 2;
// The operator's switch for core dumps ("1", "true", "yes" or "on"); off otherwise.
constexpr const char* kCoreDumpsSetting = "CORVANE_CORE_DUMPS";

bool CoreDumpsAsked() {
  const char* v = std::getenv(kCoreDumpsSetting);
  std::string value = v != nullptr ? v : "";
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "true" || value == "yes" || value == "on";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  // A dump holds the access token and the passphrases: none before the settings say otherwise.
  base::SetCoreDumps(false);
  // Reports and log lines share standard output: keep them in order even through a pipe.
  std::cout << std::unitbuf;
  // Two malloc arenas at most (unless MALLOC_ARENA_MAX says otherwise): glibc gives each thread
  // that allocates concurrently an arena of its own, up to eight per core, and the request workers'
  // arenas would keep their freed pages resident while the agent idles.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
  // Every connection, pipe and device the agent holds is a descriptor: run with the hard limit, not
  // the soft one (often 1024), so that a burst of connections cannot starve the cloud link.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // best effort: the soft limit stays otherwise
  }
  base::InitProcess();
  // Library-wide set-up, before any thread starts. GStreamer is set up by the media layer when a
  // peer connection is first made.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto config = config::LoadConfig(build::kVersion);
  if (!config) {
    std::cout << "Error loading config: " << config.error().Message() << "\n";
    base::ExitProcess(1);
  }
  if (CoreDumpsAsked()) base::SetCoreDumps(true);
  // Children (sudo, apt, package scripts, remote shells) get the environment without the secrets
  // of the settings (the .env files are in the process environment by now) and without the
  // service manager's variables, which are meant for the agent alone.
  for (std::string_view name :
       {std::string_view(providers::kHotspotPassphraseSetting), database::kICEServersEnv,
        session::kWebRTCICEServersEnv, std::string_view("NOTIFY_SOCKET"), std::string_view("WATCHDOG_USEC"),
        std::string_view("WATCHDOG_PID")}) {
    base::KeepFromChildren(name);
  }
  cli::CLI cli(*config);
  base::ExitProcess(cli.Execute(argc, argv));
}
