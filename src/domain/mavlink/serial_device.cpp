#include "domain/mavlink/serial_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace corvane::mavlink {

namespace {

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Whether the entry's own directory, resolved, lies under /dev/ and is closed to other users.
bool InTrustedDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto resolved = RealPath(dir);
  if (!resolved || !StartsWith(*resolved + "/", "/dev/")) return false;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == 0;
}

}  // namespace

base::Result<std::string> CheckSerialDevice(const std::string& path, bool open_check) {
  auto refuse = [&](const std::string& why) { return base::Fail(fmt::format("{}: {}", path, why)); };
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return refuse(std::strerror(errno));
  auto resolved = RealPath(path);
  if (!resolved) return refuse(std::strerror(errno));
  struct stat target {};
  if (::stat(resolved->c_str(), &target) != 0) return refuse(std::strerror(errno));
  if (!S_ISCHR(target.st_mode)) return refuse("not a character device");
  if (!InTrustedDirectory(path)) {
    if (!StartsWith(*resolved, "/dev/pts/")) return refuse("not a pseudo-terminal: " + *resolved);
    if (!OwnedByUs(entry)) return refuse("entry owned by another user");
    if (!OwnedByUs(target)) return refuse("terminal owned by another user");
  }
  if (open_check) {
    const int fd = ::open(resolved->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Held in exclusive mode: only a terminal can be.
      if (errno == EBUSY) return *resolved;
      return refuse(std::strerror(errno));
    }
    const bool tty = ::isatty(fd) == 1;
    ::close(fd);
    if (!tty) return refuse("not a terminal");
  }
  return *resolved;
}

}  // namespace corvane::mavlink
