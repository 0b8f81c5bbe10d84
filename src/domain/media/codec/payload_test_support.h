// Helpers of the payload-format tests: fixtures, packet streams, random data and GStreamer runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "domain/media/codec/common.h"

namespace corvane::media::codec::testing {

// A fixture file of testdata/.
std::vector<std::uint8_t> ReadFixture(const std::string& name);
// RTP packets of an RFC 4571 stream (16-bit length before each packet).
std::vector<rtp::Packet> ReadPacketStream(const std::vector<std::uint8_t>& data);
std::vector<rtp::Packet> ReadPacketFixture(const std::string& name);
void WritePacketStream(const std::filesystem::path& path, const std::vector<rtp::Packet>& packets);

Bytes RandomBytes(std::mt19937& rng, std::size_t size, std::uint8_t min = 0);
// An unsigned LEB128 value, in as few bytes as it needs.
std::vector<std::uint8_t> LEB128(std::uint32_t value);

// A packet with the given header fields and payload.
rtp::Packet Packet(std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload,
                   std::uint32_t timestamp = 0);

// Encoder options of a payload format with only its payload size limit set.
template <typename Options>
Options WithMax(std::size_t max) {
  Options o;
  o.payload_max_size = max;
  return o;
}

// The frames of every completed packet in one list.
std::vector<Bytes> Flatten(const std::vector<std::vector<Bytes>>& packets);

// Feeds packets to a depacketiser and collects what it completes; fails the test on an error.
template <typename Decoder, typename Out>
std::vector<Out> DecodeAll(Decoder& decoder, const std::vector<rtp::Packet>& packets);

// A directory of its own under the system's temporary directory, removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether gst-launch-1.0 and every named element are installed.
bool HaveGStreamer(const std::vector<std::string>& elements);
// Runs `gst-launch-1.0 -q <pipeline>`; true when it exits with status 0.
bool RunGStreamer(const std::string& pipeline);

}  // namespace corvane::media::codec::testing

#include "domain/media/codec/payload_test_support.inl"
