#include "base/time_text.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace corvane::base {

namespace {

// Seconds with a trimmed fraction, e.g. 3.51 -> "3.51", 5 -> "5".
std::string FractionText(std::int64_t whole, std::int64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  std::int64_t nanos = 0;
};

LocalParts Local(SystemTime t) {
  LocalParts p;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  p.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &p.tm);
  p.offset = p.tm.tm_gmtoff;
  return p;
}

std::string OffsetText(long offset) {
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

std::string DateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NanoFraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  std::string sign;
  std::uint64_t u;
  if (n < 0) {
    sign = "-";
    u = static_cast<std::uint64_t>(-(n + 1)) + 1;
  } else {
    u = static_cast<std::uint64_t>(n);
  }
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + FractionText(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + FractionText(u / 1000000, u % 1000000, 6) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += FractionText(static_cast<std::int64_t>(s), static_cast<std::int64_t>(frac), 9) + "s";
  return out;
}

std::string FormatLogTime(SystemTime t) {
  auto p = Local(t);
  return DateTime(p.tm, 'T') + OffsetText(p.offset);
}

std::string FormatUTCSeconds(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return DateTime(tm, 'T') + "Z";
}

std::string FormatStoreTime(SystemTime t) {
  auto p = Local(t);
  return DateTime(p.tm, ' ') + NanoFraction(p.nanos) + OffsetText(p.offset);
}

std::string FormatRFC3339(SystemTime t) {
  auto p = Local(t);
  std::string zone = p.offset == 0 ? "Z" : OffsetText(p.offset);
  return DateTime(p.tm, 'T') + NanoFraction(p.nanos) + zone;
}

std::optional<SystemTime> ParseTime(std::string_view s) {
  // Digits only: from_chars alone would take a sign.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 19 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != ' ' && s[10] != 'T') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{Y}, std::chrono::month{static_cast<unsigned>(M)},
                                         std::chrono::day{static_cast<unsigned>(D)}};
  if (!date.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      offset = 0;
    } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
      int oh, om;
      if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Whole seconds stay far inside 64 bits for four-digit years; the clock's nanoseconds do not.
  std::int64_t secs =
      std::chrono::sys_days(date).time_since_epoch().count() * 86400LL + h * 3600LL + m * 60LL + sec - offset;
  using Rep = SystemTime::duration::rep;
  constexpr Rep kPerSecond = SystemTime::duration::period::den / SystemTime::duration::period::num;
  static_assert(kPerSecond >= 1 && kPerSecond <= 1000000000);
  Rep ticks;
  if (__builtin_mul_overflow(static_cast<Rep>(secs), kPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, static_cast<Rep>(nanos / (1000000000 / kPerSecond)), &ticks)) {
    return std::nullopt;
  }
  return SystemTime(SystemTime::duration(ticks));
}

}  // namespace corvane::base
