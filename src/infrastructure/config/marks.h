// Marks of the console reports (exact code points: U+26A0 carries no variation selector,
// U+1F3D7 does).
#pragma once

namespace corvane::config {

inline constexpr const char* kMarkOk = "\u2713";               // ✓
inline constexpr const char* kMarkMissing = "\u2717";          // ✗
inline constexpr const char* kMarkWarn = "\u26A0";             // ⚠
inline constexpr const char* kMarkBuild = "\U0001F3D7\uFE0F";  // 🏗️
inline constexpr const char* kMarkError = "\u274C";            // ❌

}  // namespace corvane::config
