// An immutable, shared byte string: slices refer to one owned buffer without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::media {

// Copies share the buffer; the bytes never change once made. Thread-safe for concurrent readers.
class Bytes {
 public:
  Bytes() = default;
  // Takes the buffer over without copying it.
  explicit Bytes(std::vector<std::uint8_t> data);
  static Bytes Copy(std::span<const std::uint8_t> data);
  static Bytes Copy(std::string_view data) {
    return Copy(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  static Bytes Of(std::initializer_list<std::uint8_t> data) { return Bytes(std::vector<std::uint8_t>(data)); }

  // REQUIRES: offset + length <= size().
  Bytes Slice(std::size_t offset, std::size_t length) const {
    Bytes b;
    if (length == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = length;
    return b;
  }
  Bytes Slice(std::size_t offset) const { return Slice(offset, size_ - offset); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::vector<std::uint8_t> ToVector() const { return {begin(), end()}; }

  // Same length and bytes.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  bool Equals(std::span<const std::uint8_t> other) const {
    return size_ == other.size() && (size_ == 0 || std::memcmp(data_, other.data(), size_) == 0);
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvane::media
