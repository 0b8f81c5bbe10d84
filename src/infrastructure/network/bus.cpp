#include "infrastructure/network/bus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

namespace corvane::network {
namespace {

// Error names with which sd-bus reports that the connection itself is gone.
bool EndsConnection(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"org.freedesktop.DBus.Error.Disconnected",
                                                             "org.freedesktop.DBus.Error.NoServer",
                                                             "System.Error.ENOTCONN",
                                                             "System.Error.ECONNRESET",
                                                             "System.Error.EPIPE",
                                                             "System.Error.ESHUTDOWN"};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

base::Error ErrorFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const sdbus::Error& err) {
    std::string text = err.getMessage().empty() ? err.getName() : err.getMessage();
    return base::Error::Typed(DBusError{err.getName(), err.getMessage()}, std::move(text));
  } catch (const std::exception& err) {
    return base::Error(err.what());
  } catch (...) {
    return base::Error("unknown D-Bus failure");
  }
}

struct BusConnection::State {
  std::mutex mu;
  std::unique_ptr<sdbus::IConnection> connection;
  std::atomic<bool> open{true};
};

BusConnection::BusConnection(std::unique_ptr<sdbus::IConnection> connection)
    : st_(std::make_unique<State>()) {
  st_->connection = std::move(connection);
}

BusConnection::~BusConnection() = default;

bool BusConnection::Open() const { return st_->open.load(); }

base::Status BusConnection::Run(const std::function<void(sdbus::IConnection&)>& call) {
  std::lock_guard lock(st_->mu);
  try {
    call(*st_->connection);
    // Nothing here subscribes to signals; drain whatever the bus queued so that it cannot pile up.
    while (st_->connection->processPendingRequest()) {
    }
    return base::Ok();
  } catch (...) {
    base::Error err = ErrorFromException(std::current_exception());
    if (const auto* dbus = err.As<DBusError>(); dbus != nullptr && EndsConnection(dbus->name)) {
      st_->open.store(false);
    }
    return base::Fail(std::move(err));
  }
}

namespace {

// Never destroyed: views may still be used by tasks that run while the process exits.
std::mutex& SharedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::shared_ptr<BusConnection>& Shared() {
  static auto* current = new std::shared_ptr<BusConnection>();
  return *current;
}

}  // namespace

bool SystemBusHeld() {
  std::lock_guard lock(SharedMutex());
  return Shared() && Shared()->Open();
}

base::Result<std::shared_ptr<BusConnection>> SystemBus() {
  std::lock_guard lock(SharedMutex());
  auto& current = Shared();
  if (current && current->Open()) return current;
  try {
    current = std::make_shared<BusConnection>(sdbus::createSystemBusConnection());
    return current;
  } catch (...) {
    return base::Fail(ErrorFromException(std::current_exception()));
  }
}

base::Status CallOnObject(const std::string& service, const std::string& path,
                          const std::function<void(sdbus::IProxy&)>& call) {
  auto bus = SystemBus();
  if (!bus) return base::Fail(bus.error());
  return (*bus)->Run([&](sdbus::IConnection& connection) {
    auto proxy = sdbus::createProxy(connection, service, path);
    call(*proxy);
  });
}

}  // namespace corvane::network
