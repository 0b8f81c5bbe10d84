// Test side of tests/peers/nm_template.py: a mocked NetworkManager daemon on the private system bus,
// arranged and inspected from C++. The bus comes from DBUS_SYSTEM_BUS_ADDRESS (the ctest fixture
// "system_bus" sets it); when unset, the first mock starts a private bus for the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/network/adapter.h"

namespace sdbus {
class IConnection;
}

namespace corvane::testing {

class Process;

// A bus daemon listening on `address` ("unix:path=..."), up when this returns. Throws on failure.
std::unique_ptr<Process> StartBusDaemon(const std::string& address);

// Starts the private bus once per process when the environment names none; returns its address.
std::string EnsureTestSystemBus();

// A python3-dbusmock daemon with one of our templates (tests/peers/<template_file>) on the bus at
// `address`, up once it owns `service`; `what` names it in failures. Throws std::runtime_error.
std::unique_ptr<Process> StartDBusMock(sdbus::IConnection& control, const std::string& address,
                                       const std::string& template_file, const std::string& service,
                                       const std::string& what);
// Ends the daemon and waits until its name left the bus; does nothing when `process` is null.
void StopDBusMock(sdbus::IConnection& control, std::unique_ptr<Process>& process, const std::string& service,
                  const std::string& what);

class NmMock {
 public:
  // Starts the daemon and waits until it owns its name. Throws std::runtime_error on failure.
  NmMock();
  ~NmMock();
  NmMock(const NmMock&) = delete;
  NmMock& operator=(const NmMock&) = delete;

  // The daemon going away (its name leaves the bus) and coming back empty.
  void Stop();
  void Start();

  // A device: kernel name, daemon type (1 Ethernet, 2 Wi-Fi, 8 modem, 13 bridge), daemon state.
  std::string AddDevice(const std::string& interface, std::uint32_t type, std::uint32_t state = 30,
                        const std::string& driver = "drv");
  // With `after_scan` the access point is listed only once a scan was requested on the device.
  std::string AddAccessPoint(const std::string& device, const std::string& ssid, std::uint8_t strength = 50,
                             std::int32_t last_seen = -1, bool after_scan = false);
  std::string AddProfile(const network::SettingsDict& settings);
  // Address triples (address, prefix, gateway as the daemon's integers) give it an IPv4 config.
  std::string AddActiveConnection(const std::string& id, const std::string& type, std::uint32_t state,
                                  const std::vector<std::string>& devices,
                                  const std::vector<std::vector<std::uint32_t>>& addresses = {},
                                  const std::string& profile = "/");
  // The State values that reads of each later activation give, in order; the last one stays.
  void SetActivation(const std::vector<std::uint32_t>& active_states,
                     const std::vector<std::uint32_t>& device_states = {});
  // Every later call of `method` fails with this D-Bus error; an empty name clears the failure.
  void FailMethod(const std::string& method,
                  const std::string& error_name = "org.freedesktop.NetworkManager.Failed",
                  const std::string& message = "refused by the test");
  void FailProperty(const std::string& path, const std::string& interface, const std::string& name,
                    const std::string& error_name = "org.freedesktop.DBus.Error.Failed");
  void SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                   const sdbus::Variant& value);
  void RemovePath(const std::string& path);

  // Every call the agent made: [{"path", "method", "args": [{"<D-Bus type>": value}, ...]}, ...].
  nlohmann::json CallLog() const;
  // The argument lists of the calls of one method, in order.
  std::vector<nlohmann::json> Calls(const std::string& method) const;
  void ClearCallLog();
  // The stored profiles with their secrets: [{"path", "settings": {group: {key: {"<type>": v}}}}].
  nlohmann::json Profiles() const;

  // Daemon object paths (their numbering is the mock's).
  static constexpr const char* kRoot = "/org/freedesktop/NetworkManager";

 private:
  std::string address_;
  std::unique_ptr<sdbus::IConnection> control_;
  std::unique_ptr<Process> process_;
};

}  // namespace corvane::testing
