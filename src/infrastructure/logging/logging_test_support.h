// Small helpers shared by the logging tests.
#pragma once

#include <zlib.h>

#include <string>

#include "infrastructure/logging/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvane::logging::testing {

using corvane::testing::CaptureOutput;
using corvane::testing::FileMode;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;

// An output that always fails.
class BrokenOutput : public Output {
 public:
  base::Status Write(std::string_view) override { return base::Fail("write /dev/stdout: broken pipe"); }
};

// The decompressed content of a gzip file; "<invalid>" when it is not a complete gzip stream.
inline std::string ReadGzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<invalid>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  int err = 0;
  ::gzerror(gz, &err);
  bool complete = n == 0 && err == Z_OK;
  ::gzclose(gz);
  return complete ? out : "<invalid>";
}

}  // namespace corvane::logging::testing
