// Inputs the RTSP fuzzing entry found faults with, as plain cases.
#include <gtest/gtest.h>

#include "domain/media/rtsp/message.h"

namespace corvane::media::rtsp {
namespace {

// A single port reads as the pair port, port + 1; 65535 has no pair (read as 65535-65536, the
// client sent its RTCP to port 0).
TEST(RTSPFuzzRegression, LonePortAtTheTopIsRefused) {
  for (const char* value : {"RTP/AVP;unicast;server_port=65535", "RTP/AVP;unicast;client_port=65535"}) {
    SCOPED_TRACE(value);
    auto t = Transport::Parse(value);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().Message().find("invalid"), std::string::npos) << t.error().Message();
  }
  auto below = Transport::Parse("RTP/AVP;unicast;server_port=65534");
  ASSERT_TRUE(below && below->server_ports);
  EXPECT_EQ(below->server_ports->first, 65534);
  EXPECT_EQ(below->server_ports->second, 65535);
}

}  // namespace
}  // namespace corvane::media::rtsp
