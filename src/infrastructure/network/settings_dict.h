// Reading, building and printing connection-profile dictionaries (SettingsDict, a{sa{sv}}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/network/adapter.h"

namespace corvane::network {

// The value of group/key when it is a text (s); nothing when absent or of another type.
std::optional<std::string> TextSetting(const SettingsDict& settings, std::string_view group,
                                       std::string_view key);

// The bytes of `text` as a byte string (ay), the form of "ssid".
sdbus::Variant ByteString(std::string_view text);

// True for keys whose values are secrets ("psk", "password", "pin", "wep-key0", "*-password", ...).
bool IsSecretKey(std::string_view key);

// The dictionary as one line, groups and keys in order:
//   {connection: {id: "WiFi-Hotspot", autoconnect: false}, 802-11-wireless: {ssid: @ay "Corvane"}}
// Texts are quoted; byte strings print as "@ay" and their text; the value of every secret key
// prints as <masked>, so the line can be logged and put into error texts.
std::string FormatSettings(const SettingsDict& settings);
// One value in the same form.
std::string FormatValue(const sdbus::Variant& value);

}  // namespace corvane::network
