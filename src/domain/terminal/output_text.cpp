#include "domain/terminal/output_text.h"

#include "base/utf8.h"

namespace corvane::terminal {

namespace {

// The length of the character that `lead` starts, or 0 when it starts none.
std::size_t LengthOf(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (the ranges that exclude overlong forms, surrogates and code
// points beyond U+10FFFF).
bool SecondFits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return second >= 0x80 && second <= 0xBF;
  }
}

}  // namespace

std::size_t IncompleteTail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const std::string_view tail = s.substr(s.size() - k);
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t want = LengthOf(lead);
    if (want == 0) {
      if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead may be further back
      return 0;
    }
    if (want <= k) return 0;  // a complete (or bad) character ends here
    for (std::size_t i = 1; i < k; ++i) {
      const auto c = static_cast<unsigned char>(tail[i]);
      if (i == 1 ? !SecondFits(lead, c) : (c & 0xC0) != 0x80) return 0;
    }
    return k;
  }
  return 0;
}

std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = base::utf8::SequenceLength(s);
    if (n == 0) {
      out += base::utf8::kReplacement;
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string OutputText::Next(std::string_view bytes) {
  std::string all = std::move(pending_);
  all.append(bytes);
  const std::size_t hold = IncompleteTail(all);
  pending_ = all.substr(all.size() - hold);
  all.resize(all.size() - hold);
  return RepairUtf8(all);
}

std::string OutputText::Finish() {
  std::string out = RepairUtf8(pending_);
  pending_.clear();
  return out;
}

}  // namespace corvane::terminal
