#include "infrastructure/network/settings_dict.h"

#include <fmt/format.h>

#include <sdbus-c++/sdbus-c++.h>

namespace corvane::network {
namespace {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <typename T>
std::string JoinList(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += Quote(values[i]);
    } else {
      out += fmt::format("{}", values[i]);
    }
  }
  return out + "]";
}

std::string FormatGroup(const SettingsGroup& group) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : group) {
    if (!first) out += ", ";
    first = false;
    out += key + ": " + (IsSecretKey(key) ? std::string("<masked>") : FormatValue(value));
  }
  return out + "}";
}

}  // namespace

std::optional<std::string> TextSetting(const SettingsDict& settings, std::string_view group,
                                       std::string_view key) {
  auto g = settings.find(std::string(group));
  if (g == settings.end()) return std::nullopt;
  auto v = g->second.find(std::string(key));
  if (v == g->second.end()) return std::nullopt;
  try {
    if (!v->second.containsValueOfType<std::string>()) return std::nullopt;
    return v->second.get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

sdbus::Variant ByteString(std::string_view text) {
  return sdbus::Variant(std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool IsSecretKey(std::string_view key) {
  if (key == "psk" || key == "password" || key == "pin" || key == "puk") return true;
  if (key.starts_with("wep-key") || key.ends_with("-password") || key.ends_with("-psk")) return true;
  return key.find("secret") != std::string_view::npos;
}

std::string FormatValue(const sdbus::Variant& value) {
  try {
    const std::string sig = value.peekValueType();
    if (sig == "s") return Quote(value.get<std::string>());
    if (sig == "o") return Quote(value.get<sdbus::ObjectPath>());
    if (sig == "b") return value.get<bool>() ? "true" : "false";
    if (sig == "y") return fmt::format("{}", value.get<std::uint8_t>());
    if (sig == "u") return fmt::format("{}", value.get<std::uint32_t>());
    if (sig == "i") return fmt::format("{}", value.get<std::int32_t>());
    if (sig == "t") return fmt::format("{}", value.get<std::uint64_t>());
    if (sig == "x") return fmt::format("{}", value.get<std::int64_t>());
    if (sig == "q") return fmt::format("{}", value.get<std::uint16_t>());
    if (sig == "n") return fmt::format("{}", value.get<std::int16_t>());
    if (sig == "d") return fmt::format("{}", value.get<double>());
    if (sig == "ay") {
      auto bytes = value.get<std::vector<std::uint8_t>>();
      return "@ay " + Quote(std::string(bytes.begin(), bytes.end()));
    }
    if (sig == "as") return JoinList(value.get<std::vector<std::string>>());
    if (sig == "au") return JoinList(value.get<std::vector<std::uint32_t>>());
    if (sig == "aau") {
      auto lists = value.get<std::vector<std::vector<std::uint32_t>>>();
      std::string out = "[";
      for (std::size_t i = 0; i < lists.size(); ++i) out += (i > 0 ? ", " : "") + JoinList(lists[i]);
      return out + "]";
    }
    if (sig == "aa{sv}") {
      auto dicts = value.get<std::vector<std::map<std::string, sdbus::Variant>>>();
      std::string out = "[";
      for (std::size_t i = 0; i < dicts.size(); ++i) out += (i > 0 ? ", " : "") + FormatGroup(dicts[i]);
      return out + "]";
    }
    if (sig == "a{sv}") return FormatGroup(value.get<std::map<std::string, sdbus::Variant>>());
    if (sig == "a{ss}") {
      auto map = value.get<std::map<std::string, std::string>>();
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : map) {
        out += (first ? "" : ", ") + k + ": " + (IsSecretKey(k) ? std::string("<masked>") : Quote(v));
        first = false;
      }
      return out + "}";
    }
    return "<" + sig + ">";
  } catch (...) {
    return "<unreadable>";
  }
}

std::string FormatSettings(const SettingsDict& settings) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, group] : settings) {
    if (!first) out += ", ";
    first = false;
    out += name + ": " + FormatGroup(group);
  }
  return out + "}";
}

}  // namespace corvane::network
