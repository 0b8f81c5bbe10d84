// One property read of a D-Bus object on the shared connection (for implementation files only:
// it brings in sdbus-c++).
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <string>

#include "infrastructure/network/bus.h"

namespace corvane::network {

// The value of `iface`.`name` at `path` of `service`; a failed call or a value of another type
// is an error.
template <typename T>
base::Result<T> GetBusProperty(const std::string& service, const std::string& path, const char* iface,
                               const char* name) {
  T out{};
  auto st = CallOnObject(service, path, [&](sdbus::IProxy& proxy) {
    sdbus::Variant v = proxy.getProperty(name).onInterface(iface);
    out = v.get<T>();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace corvane::network
