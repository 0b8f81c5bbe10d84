#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace corvane::base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error Illegal(std::size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

Result<std::string> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    table[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int count = 0;  // symbols in the current quantum
  std::size_t quantum_start = 0;
  std::size_t pos = 0;
  bool padding_seen = false;
  int pad_count = 0;
  for (; pos < text.size(); ++pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (padded && (c == '\r' || c == '\n')) continue;
    if (padding_seen) {
      if (c == '=' && count + pad_count < 4) {
        ++pad_count;
        continue;
      }
      return Fail(Illegal(pos));
    }
    if (c == '=') {
      if (!padded || count < 2) return Fail(Illegal(pos));
      padding_seen = true;
      pad_count = 1;
      continue;
    }
    int v = table[c];
    if (v < 0) return Fail(Illegal(pos));
    if (count == 0) quantum_start = pos;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      count = 0;
    }
  }
  if (padded) {
    if (count == 0) {
      if (padding_seen) return Fail(Illegal(pos));
      return out;
    }
    if (!padding_seen || count + pad_count != 4) return Fail(Illegal(padding_seen ? pos : quantum_start));
  } else if (count == 1) {
    return Fail(Illegal(quantum_start));
  }
  if (count == 2) {
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (count == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view data) { return Encode(data, kStdAlphabet, true); }
Result<std::string> DecodeBase64(std::string_view text) { return Decode(text, kStdAlphabet, true); }
Result<std::string> DecodeBase64Loose(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return Decode(standard, kStdAlphabet, false);
}
std::string EncodeBase64RawURL(std::string_view data) { return Encode(data, kUrlAlphabet, false); }
Result<std::string> DecodeBase64RawURL(std::string_view text) { return Decode(text, kUrlAlphabet, false); }

}  // namespace corvane::base
