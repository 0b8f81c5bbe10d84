// Cryptographic randomness and identifiers.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::base {

// A version 4 UUID in lower-case text form (36 characters), from the cryptographic random source.
std::string NewUUID();
// Four random bytes read big-endian.
std::uint32_t RandomUint32();
// `n` random bytes.
std::string RandomBytes(std::size_t n);

}  // namespace corvane::base
