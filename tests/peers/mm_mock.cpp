#include "peers/mm_mock.h"

#include <signal.h>

#include <sdbus-c++/sdbus-c++.h>

#include <stdexcept>

#include "peers/nm_mock.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::testing {
namespace {

constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";
constexpr const char* kService = "org.freedesktop.ModemManager1";
constexpr const char* kRoot = "/org/freedesktop/ModemManager1";

template <typename... Args>
sdbus::MethodReply CallMock(sdbus::IConnection& connection, const char* method, Args&&... args) {
  auto proxy = sdbus::createProxy(connection, kService, kRoot);
  auto call = proxy->createMethodCall(kMockIface, method);
  if constexpr (sizeof...(args) > 0) (call << ... << args);
  return proxy->callMethod(call);
}

}  // namespace

MmMock::MmMock() : address_(EnsureTestSystemBus()) {
  control_ = sdbus::createSystemBusConnection();
  Start();
}

MmMock::~MmMock() {
  try {
    Stop();
  } catch (...) {
  }
}

void MmMock::Start() {
  if (process_) return;
  auto env = GStreamerPeerEnvironment();
  env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
  ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-m", "dbusmock",
                  "--system",         "-t", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/mm_template.py"};
  options.env = env;
  process_ = std::make_unique<Process>(options);
  WaitForName(true);
}

void MmMock::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(10));
  process_.reset();
  WaitForName(false);
}

void MmMock::WaitForName(bool present) const {
  auto dbus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool ok = WaitUntil(
      [&] {
        bool has = false;
        dbus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(kService)
            .storeResultsTo(has);
        return has == present;
      },
      std::chrono::seconds(20));
  if (!ok) {
    throw std::runtime_error(std::string("the mocked ModemManager did not ") +
                             (present ? "start: " : "stop: ") + (process_ ? process_->Err() : std::string()));
  }
}

std::string MmMock::AddModem(const Properties& modem, const Properties& gpp, bool with_3gpp) {
  sdbus::ObjectPath path;
  CallMock(*control_, "AddModem", modem, gpp, with_3gpp) >> path;
  return path;
}

std::string MmMock::AddSim(const std::string& operator_name) {
  sdbus::ObjectPath path;
  CallMock(*control_, "AddSim", operator_name) >> path;
  return path;
}

void MmMock::SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                         const sdbus::Variant& value) {
  CallMock(*control_, "SetProperty", path, interface, name, value);
}

void MmMock::FailProperty(const std::string& path, const std::string& interface, const std::string& name) {
  CallMock(*control_, "FailProperty", path, interface, name);
}

void MmMock::RemovePath(const std::string& path) { CallMock(*control_, "RemovePath", path); }

void MmMock::FailListing(bool fails) { CallMock(*control_, "FailListing", fails); }

}  // namespace corvane::testing
