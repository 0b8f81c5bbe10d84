// The main of the end-to-end test binaries: GStreamer is set up inside the network namespace only.
#include <gtest/gtest.h>

#include <cstdio>

#include "domain/media/webrtc/gst_peer_connection.h"
#include "e2e/e2e_support.h"

// GStreamer and GLib keep type and plugin registries for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\nleak:libgstwebrtc-1.0.so\nleak:libgstwebrtcnice-1.0.so\nleak:libnice.so\n"
         "leak:libgstdtls.so\nleak:libgstsctp.so\nleak:libgstsrtp.so\nleak:libgstwebrtc.so\n"
         "leak:libgstrtpmanager.so\nleak:libgstnice.so\nleak:libcrypto.so\nleak:libssl.so\nleak:libsrtp2.so\n"
         "leak:libusrsctp.so\nleak:libgstapp.so\nleak:libgstcoreelements.so\nleak:libgstrtp-1.0.so\n"
         "leak:libgstsdp-1.0.so\nleak:libgstapp-1.0.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (corvane::e2e::InNamespace()) {
    if (auto ok = corvane::media::webrtc::InitGStreamer(); !ok) {
      std::fprintf(stderr, "GStreamer: %s\n", ok.error().Message().c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
