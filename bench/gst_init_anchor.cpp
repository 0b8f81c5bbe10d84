// The reference for the memory a program pays for GStreamer alone: it only calls gst_init, then
// prints its settled RSS and thread count ("name value" lines).
#include <gst/gst.h>
#include <unistd.h>

#include <cstdio>

#include "process_figures.h"

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  auto figures = corvane::bench::SettledFigures(getpid());
  std::printf("idle_rss_kib %ld\n", figures.rss_kib);
  std::printf("idle_threads %ld\n", figures.threads);
  return 0;
}
