#include "domain/media/codec/payload_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

namespace corvane::media::codec::testing {

std::vector<std::uint8_t> ReadFixture(const std::string& name) {
  const std::string path = std::string(CORVANE_SOURCE_DIR) + "/src/domain/media/codec/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<rtp::Packet> ReadPacketStream(const std::vector<std::uint8_t>& data) {
  std::vector<rtp::Packet> out;
  for (std::size_t pos = 0; pos + 2 <= data.size();) {
    const std::size_t len = (static_cast<std::size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (len > data.size() - pos) {
      ADD_FAILURE() << "truncated packet stream";
      break;
    }
    auto p = rtp::Packet::Unmarshal(Bytes::Copy(std::span(data).subspan(pos, len)));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      break;
    }
    out.push_back(std::move(*p));
    pos += len;
  }
  return out;
}

std::vector<rtp::Packet> ReadPacketFixture(const std::string& name) {
  return ReadPacketStream(ReadFixture(name));
}

void WritePacketStream(const std::filesystem::path& path, const std::vector<rtp::Packet>& packets) {
  std::ofstream out(path, std::ios::binary);
  for (const rtp::Packet& p : packets) {
    const std::vector<std::uint8_t> b = p.Marshal();
    const char len[2] = {static_cast<char>(b.size() >> 8), static_cast<char>(b.size())};
    out.write(len, 2);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
}

Bytes RandomBytes(std::mt19937& rng, std::size_t size, std::uint8_t min) {
  std::uniform_int_distribution<int> dist(min, 255);
  std::vector<std::uint8_t> v(size);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  return Bytes(std::move(v));
}

std::vector<std::uint8_t> LEB128(std::uint32_t value) {
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(b);
  } while (value);
  return out;
}

rtp::Packet Packet(std::uint16_t seq, bool marker, std::vector<std::uint8_t> payload,
                   std::uint32_t timestamp) {
  rtp::Packet p;
  p.header.sequence_number = seq;
  p.header.timestamp = timestamp;
  p.header.marker = marker;
  p.payload = Bytes(std::move(payload));
  return p;
}

std::vector<Bytes> Flatten(const std::vector<std::vector<Bytes>>& packets) {
  std::vector<Bytes> out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-codec-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool HaveGStreamer(const std::vector<std::string>& elements) {
  if (Run("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) return false;
  for (const std::string& e : elements) {
    if (Run(fmt::format("gst-inspect-1.0 --exists {} >/dev/null 2>&1", e)) != 0) return false;
  }
  return true;
}

bool RunGStreamer(const std::string& pipeline) {
  return Run(fmt::format("timeout 60 gst-launch-1.0 -q {} >/dev/null 2>&1", pipeline)) == 0;
}

}  // namespace corvane::media::codec::testing
