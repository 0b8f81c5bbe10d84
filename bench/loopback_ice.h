// Benchmark peers on loopback: libnice gathers no loopback candidate unless the address is named.
#pragma once

#include <gst/gst.h>
#include <nice/agent.h>

namespace corvane::bench {

// Calls `fn` with the libnice agent of `webrtc`'s ICE agent, when it has one.
template <typename Fn>
void WithNiceAgent(GstElement* webrtc, Fn fn) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    fn(agent);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

// Names 127.0.0.1 to `webrtc`'s ICE agent; call before gathering.
inline void AddLoopbackCandidates(GstElement* webrtc) {
  WithNiceAgent(webrtc, [](NiceAgent* agent) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
  });
}

}  // namespace corvane::bench
