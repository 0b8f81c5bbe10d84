// Test side of tests/peers/mm_template.py: a mocked ModemManager daemon on the private system bus
// (the same bus as NmMock's), arranged from C++.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <sdbus-c++/Types.h>

namespace sdbus {
class IConnection;
}

namespace corvane::testing {

class Process;

class MmMock {
 public:
  using Properties = std::map<std::string, sdbus::Variant>;

  // Starts the daemon and waits until it owns its name. Throws std::runtime_error on failure.
  MmMock();
  ~MmMock();
  MmMock(const MmMock&) = delete;
  MmMock& operator=(const MmMock&) = delete;

  void Stop();
  void Start();

  // A modem ("/org/freedesktop/ModemManager1/Modem/N"): `modem` over the defaults of the Modem
  // interface; the 3GPP interface with `gpp` over its defaults unless `with_3gpp` is false.
  std::string AddModem(const Properties& modem, const Properties& gpp = {}, bool with_3gpp = true);
  std::string AddSim(const std::string& operator_name);
  void SetProperty(const std::string& path, const std::string& interface, const std::string& name,
                   const sdbus::Variant& value);
  // An empty name clears every failure of the object.
  void FailProperty(const std::string& path, const std::string& interface, const std::string& name);
  void RemovePath(const std::string& path);
  void FailListing(bool fails);

  static constexpr const char* kModemIface = "org.freedesktop.ModemManager1.Modem";
  static constexpr const char* k3gppIface = "org.freedesktop.ModemManager1.Modem.Modem3gpp";

 private:
  std::string address_;
  std::unique_ptr<sdbus::IConnection> control_;
  std::unique_ptr<Process> process_;
};

}  // namespace corvane::testing
