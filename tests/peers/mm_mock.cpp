#include "peers/mm_mock.h"

#include <signal.h>

#include <sdbus-c++/sdbus-c++.h>

#include <stdexcept>

#include "peers/nm_mock.h"
#include "support/subprocess.h"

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
  if (!process_) process_ = StartDBusMock(*control_, address_, "mm_template.py", kService, "ModemManager");
}

void MmMock::Stop() { StopDBusMock(*control_, process_, kService, "ModemManager"); }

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
