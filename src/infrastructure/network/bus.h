// The process's one system-bus connection for the NetworkManager views, and the calls made on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace corvane::network {

// A D-Bus error as the daemon or the bus reported it; found with `base::As<DBusError>()` on the
// error an operation returns. Name is the D-Bus error name ("org.freedesktop.DBus.Error.ServiceUnknown").
struct DBusError {
  std::string name;
  std::string message;
};

// One open system-bus connection. Calls are serialised on it (sd-bus connections are not safe for
// concurrent use), so any number of threads may call at once; no lock is held outside one call.
class BusConnection {
 public:
  explicit BusConnection(std::unique_ptr<sdbus::IConnection> connection);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Runs `call` with the connection under its lock. Every exception is caught: sdbus errors become
  // a `DBusError`-typed error whose text is the daemon's message (its name when there is none);
  // a failure that shows the connection itself ended marks it ended.
  base::Status Run(const std::function<void(sdbus::IConnection&)>& call);

  // False once a call found the connection closed or reset.
  bool Open() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The shared connection: opened on first use and opened again when asked for after the previous one
// ended. Fails only when no connection to the system bus can be had.
base::Result<std::shared_ptr<BusConnection>> SystemBus();
// Whether the shared connection is held and not seen ended (opens nothing).
bool SystemBusHeld();

// One call with a proxy of `service` at `path`, on the shared connection (errors as Run gives them).
base::Status CallOnObject(const std::string& service, const std::string& path,
                          const std::function<void(sdbus::IProxy&)>& call);

// Turns an exception caught from sdbus-c++ (or anything else) into an error.
base::Error ErrorFromException(std::exception_ptr e);

}  // namespace corvane::network
