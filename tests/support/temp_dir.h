// Files for tests: a fresh temporary directory, and whole-file reads and writes.
#pragma once

#include <string>

namespace corvane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it, even parts a test
// made read-only.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The permission bits (07777), or 0 when the file is missing.
unsigned FileMode(const std::string& path);

}  // namespace corvane::testing
