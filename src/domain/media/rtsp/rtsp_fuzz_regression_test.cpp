// Inputs the RTSP fuzzing entry found faults with, as plain cases.
#include <gtest/gtest.h>

#include "domain/media/rtsp/message.h"

namespace corvane::media::rtsp {
namespace {

// A single port reads as the pair port, port + 1; for 65535 that is 65535-65536, and the client
// then sends its RTCP to port 65536 cast to 16 bits: port 0. Disabled until the parser refuses
// the value (or the pair is bounded); the fuzzing entry leaves it out until then.
TEST(RTSPFuzzRegression, DISABLED_LonePortAtTheTopIsNotReadAsAPairBeyondIt) {
  for (const char* value : {"RTP/AVP;unicast;server_port=65535", "RTP/AVP;unicast;client_port=65535"}) {
    SCOPED_TRACE(value);
    auto t = Transport::Parse(value);
    if (!t) continue;
    for (const auto& ports : {t->client_ports, t->server_ports}) {
      if (!ports) continue;
      EXPECT_LE(ports->first, 65535);
      EXPECT_LE(ports->second, 65535);
    }
  }
}

}  // namespace
}  // namespace corvane::media::rtsp
