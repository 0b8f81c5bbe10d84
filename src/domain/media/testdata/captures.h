// Test-only access to the committed captures in this folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "domain/media/rtp/packet.h"

namespace corvane::media {

// gtest output: length and leading bytes.
inline void PrintTo(const Bytes& b, std::ostream* os) {
  *os << "Bytes(" << b.size() << ":";
  for (std::size_t i = 0; i < b.size() && i < 8; ++i) *os << " " << std::hex << int(b[i]) << std::dec;
  *os << (b.size() > 8 ? " ...)" : ")");
}

}  // namespace corvane::media

namespace corvane::media::testdata {

inline std::string Path(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/src/domain/media/testdata/" + name;
}

inline std::vector<std::uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(Path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packets of an RFC 4571 framed file (2-byte length before each packet).
inline std::vector<rtp::Packet> ReadFramedFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<rtp::Packet> out;
  std::size_t pos = 0;
  while (pos + 2 <= data.size()) {
    const std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (pos + len > data.size()) break;
    auto p = rtp::Packet::Unmarshal(Bytes::Copy(std::span(data.data() + pos, len)));
    if (p) out.push_back(std::move(*p));
    pos += len;
  }
  return out;
}

// Writes `packets` to `path` framed the same way, for GStreamer's rtpstreamdepay.
inline void WriteFramed(const std::string& path, const std::vector<rtp::Packet>& packets) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : packets) {
    const auto wire = p.Marshal();
    const char len[2] = {static_cast<char>(wire.size() >> 8), static_cast<char>(wire.size())};
    out.write(len, 2);
    out.write(reinterpret_cast<const char*>(wire.data()), static_cast<std::streamsize>(wire.size()));
  }
}

// Packets of a framed capture of this folder.
inline std::vector<rtp::Packet> ReadCapture(const std::string& name) { return ReadFramedFile(Path(name)); }

// NAL units of an Annex-B byte stream, in order, without start codes.
inline std::vector<Bytes> SplitAnnexB(const std::vector<std::uint8_t>& data) {
  std::vector<Bytes> out;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
    while (end > starts[k] && data[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    out.push_back(Bytes::Copy(std::span(data.data() + starts[k], end - starts[k])));
  }
  return out;
}

}  // namespace corvane::media::testdata
