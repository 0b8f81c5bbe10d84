// Benchmark peers on loopback: libnice gathers no loopback candidate unless the address is named.
#pragma once

#include <gst/gst.h>
#include <nice/agent.h>

namespace corvane::bench {

// Names 127.0.0.1 to `webrtc`'s ICE agent; call before gathering.
inline void AddLoopbackCandidates(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

}  // namespace corvane::bench
