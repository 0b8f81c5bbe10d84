#include "peers/nm_mock.h"

#include <signal.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::testing {
namespace {

constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kService = "org.freedesktop.NetworkManager";

}  // namespace

std::unique_ptr<Process> StartBusDaemon(const std::string& address) {
  ProcessOptions options;
  options.argv = {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                  "--address=" + address, "--nofork",
                  "--nopidfile",          "--print-address=1"};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  auto bus = std::make_unique<Process>(options);
  if (!bus->WaitForOutput("unix:path=", std::chrono::seconds(10))) {
    throw std::runtime_error("the private bus did not start: " + bus->Err());
  }
  return bus;
}

std::string EnsureTestSystemBus() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  // One bus for the process, made at the first need and reused if the variable was unset since.
  // It lives as long as the process; at exit the daemon is ended, then its folder removed (statics
  // end in the reverse order of their making), so nothing of it is left running after the tests.
  static TempDir dir("corvane-bus");
  static const std::string address = "unix:path=" + dir.File("system_bus_socket");
  static const std::unique_ptr<Process> bus = StartBusDaemon(address);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

NmMock::NmMock() : address_(EnsureTestSystemBus()) {
  control_ = sdbus::createSystemBusConnection();
  Start();
}

NmMock::~NmMock() {
  try {
    Stop();
  } catch (...) {
  }
}

void NmMock::Start() {
  if (!process_) process_ = StartDBusMock(*control_, address_, "nm_template.py", kService, "NetworkManager");
}

void NmMock::Stop() { StopDBusMock(*control_, process_, kService, "NetworkManager"); }

namespace {

void WaitForBusName(sdbus::IConnection& control, const std::string& service, bool present,
                    const Process* process, const std::string& what) {
  auto dbus = sdbus::createProxy(control, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool ok = WaitUntil(
      [&] {
        bool has = false;
        dbus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(service)
            .storeResultsTo(has);
        return has == present;
      },
      std::chrono::seconds(20));
  if (!ok) {
    throw std::runtime_error("the mocked " + what + " did not " + (present ? "start: " : "stop: ") +
                             (process ? process->Err() : std::string()));
  }
}

}  // namespace

std::unique_ptr<Process> StartDBusMock(sdbus::IConnection& control, const std::string& address,
                                       const std::string& template_file, const std::string& service,
                                       const std::string& what) {
  auto env = GStreamerPeerEnvironment();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
  ProcessOptions options;
  options.argv = {
      "/usr/bin/python3", "-m", "dbusmock",
      "--system",         "-t", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/" + template_file};
  options.env = env;
  auto process = std::make_unique<Process>(options);
  WaitForBusName(control, service, true, process.get(), what);
  return process;
}

void StopDBusMock(sdbus::IConnection& control, std::unique_ptr<Process>& process, const std::string& service,
                  const std::string& what) {
  if (!process) return;
  process->Signal(SIGTERM);
  process->Wait(std::chrono::seconds(10));
  process.reset();
  WaitForBusName(control, service, false, nullptr, what);
}

namespace {

template <typename... Args>
sdbus::MethodReply CallMock(sdbus::IConnection& connection, const char* method, Args&&... args) {
  auto proxy = sdbus::createProxy(connection, kService, NmMock::kRoot);
  auto call = proxy->createMethodCall(kMockIface, method);
  if constexpr (sizeof...(args) > 0) (call << ... << args);
  return proxy->callMethod(call);
}

std::string PathReply(sdbus::MethodReply reply) {
  sdbus::ObjectPath path;
  reply >> path;
  return path;
}

}  // namespace

std::string NmMock::AddDevice(const std::string& interface, std::uint32_t type, std::uint32_t state,
                              const std::string& driver) {
  return PathReply(CallMock(*control_, "AddDevice", interface, type, state, driver));
}

std::string NmMock::AddAccessPoint(const std::string& device, const std::string& ssid, std::uint8_t strength,
                                   std::int32_t last_seen, bool after_scan) {
  return PathReply(CallMock(*control_, "AddAccessPoint", sdbus::ObjectPath(device),
                            std::vector<std::uint8_t>(ssid.begin(), ssid.end()), strength, last_seen,
                            after_scan));
}

std::string NmMock::AddProfile(const network::SettingsDict& settings) {
  return PathReply(CallMock(*control_, "AddProfile", settings));
}

std::string NmMock::AddActiveConnection(const std::string& id, const std::string& type, std::uint32_t state,
                                        const std::vector<std::string>& devices,
                                        const std::vector<std::vector<std::uint32_t>>& addresses,
                                        const std::string& profile) {
  std::vector<sdbus::ObjectPath> paths(devices.begin(), devices.end());
  return PathReply(CallMock(*control_, "AddActiveConnection", id, type, state, paths, addresses,
                            sdbus::ObjectPath(profile)));
}

void NmMock::SetActivation(const std::vector<std::uint32_t>& active_states,
                           const std::vector<std::uint32_t>& device_states) {
  CallMock(*control_, "SetActivation", active_states, device_states);
}

void NmMock::FailMethod(const std::string& method, const std::string& error_name,
                        const std::string& message) {
  CallMock(*control_, "FailMethod", method, error_name, message);
}

void NmMock::FailProperty(const std::string& path, const std::string& interface, const std::string& name,
                          const std::string& error_name) {
  CallMock(*control_, "FailProperty", path, interface, name, error_name);
}

void NmMock::SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                         const sdbus::Variant& value) {
  CallMock(*control_, "SetProperty", path, interface, name, value);
}

void NmMock::RemovePath(const std::string& path) { CallMock(*control_, "RemovePath", path); }

nlohmann::json NmMock::CallLog() const {
  std::string text;
  CallMock(*control_, "CallLog") >> text;
  return nlohmann::json::parse(text);
}

std::vector<nlohmann::json> NmMock::Calls(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (const auto& call : CallLog()) {
    if (call["method"] == method) out.push_back(call["args"]);
  }
  return out;
}

void NmMock::ClearCallLog() { CallMock(*control_, "ClearCallLog"); }

nlohmann::json NmMock::Profiles() const {
  std::string text;
  CallMock(*control_, "Profiles") >> text;
  return nlohmann::json::parse(text);
}

}  // namespace corvane::testing
