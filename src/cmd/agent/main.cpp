// corvane-agent: the device agent and the operator's command-line tool.
#include <curl/curl.h>

#include <iostream>

#include "base/process.h"
#include "cmd/agent/cli.h"
#include "corvane/build_info.h"
#include "infrastructure/config/config.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // Reports and log lines share standard output: keep them in order even through a pipe.
  std::cout << std::unitbuf;
  base::InitProcess();
  // Library-wide set-up, before any thread starts. GStreamer is set up by the media layer when a
  // peer connection is first made.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  auto config = config::LoadConfig(build::kVersion);
  if (!config) {
    std::cout << "Error loading config: " << config.error().Message() << "\n";
    base::ExitProcess(1);
  }
  cli::CLI cli(*config);
  base::ExitProcess(cli.Execute(argc, argv));
}
