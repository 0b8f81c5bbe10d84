// The operator's `login` and `logout` commands: device-code login on the console, then the
// systemd unit "corvane-agent" enabled and restarted; logout, then the unit stopped. Each runs in
// the command's own process over the same keyring files as a running agent.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/auth/auth_service.h"
#include "infrastructure/config/config.h"

namespace corvane::application {

struct ConsoleOptions {
  std::ostream* out = nullptr;    // standard output when null
  std::optional<bool> terminal;   // colours and spinner; by default whether standard output is a terminal
  auth::AuthServiceOptions auth;  // tests: the clock and the transport settings
};

// Errors read "could not initialize keychain: ...", "failed to start device authorization: ...",
// "failed to complete authentication: ..." or "failed to setup systemd service: ...".
base::Status Login(const config::Config& config);
base::Status Login(const config::Config& config, const ConsoleOptions& options);

// Errors read "could not initialize keychain: ..." or "failed to logout: ...". A failure to stop
// the unit is only logged.
base::Status Logout(const config::Config& config);
base::Status Logout(const config::Config& config, const ConsoleOptions& options);

// Runs `systemctl <verb> corvane-agent` (an argument list found on PATH, never a shell) and waits;
// a failure to start it or a non-zero exit is an error ("exit status 1").
base::Status RunSystemctl(const std::string& verb);

// The instructions for a device-code reply, in the console's words.
void displayAuthorizationInstructions(std::ostream& out, const auth::DeviceCodeResponse& response,
                                      bool color);

}  // namespace corvane::application
