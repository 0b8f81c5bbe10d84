// A container name together with the type its service is published under.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane::di {

// Names a service and fixes its type, so that a look-up by key needs neither the name text nor the
// type spelled again. T may be incomplete where the key is declared.
template <class T>
struct Key {
  using Type = T;
  std::string_view name;

  std::string Name() const { return std::string(name); }
};

namespace detail {

template <class N>
inline constexpr bool kIsKey = false;
template <class T>
inline constexpr bool kIsKey<Key<T>> = true;

// A dependency given to Register: a name or a key.
template <class N>
std::string NameOf(N&& name) {
  if constexpr (kIsKey<std::remove_cvref_t<N>>) {
    return name.Name();
  } else {
    return std::string(std::forward<N>(name));
  }
}

}  // namespace detail

}  // namespace corvane::di
