// A terminal's output bytes as valid UTF-8 text, chunk by chunk: a character cut at the end of a
// chunk is held back and completed by the next one; every other bad byte becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::terminal {

// The longest tail of `s` (at most 3 bytes) that begins a well-formed character and is cut short;
// 0 when `s` ends on a character boundary or with a bad byte.
std::size_t IncompleteTail(std::string_view s);

// `s` with each well-formed character kept and each bad byte replaced by U+FFFD.
std::string RepairUtf8(std::string_view s);

// Not thread-safe; one per output stream.
class OutputText {
 public:
  // The text of the bytes held back so far followed by `bytes`, without a cut character at its
  // end, which is held back for the next call.
  std::string Next(std::string_view bytes);
  // The bytes held back, each as U+FFFD (the output ended inside a character).
  std::string Finish();
  // Bytes held back (at most 3); a reader leaves room for them in its next chunk.
  std::size_t Pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace corvane::terminal
