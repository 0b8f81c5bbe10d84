#include "infrastructure/keyring/file_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "infrastructure/keyring/file_fault.h"

namespace corvane::keyring {

namespace {

std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ReasonText(int err) {
  std::string reason = std::strerror(err);
  // "No such file or directory" -> "no such file or directory"; acronyms stay as they are.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, ReasonText(err)));
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status WriteTempFile(const std::string& tmp_path, std::string_view data, unsigned mode) {
  // A stale file keeps its old mode and may be a planted link: start from a fresh inode.
  if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(SysError("remove", tmp_path, errno));
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(SysError("open", tmp_path, errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return base::Fail(SysError(op, tmp_path, err));
  };
  // The umask must not widen or narrow the mode of a secret file.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (int err = FileFaultAt(FileStep::kWrite, tmp_path); err != 0) {
    errno = err;
    return fail("write");
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    return base::Fail(SysError("close", tmp_path, err));
  }
  return base::Ok();
}

void SyncParentDir(const std::string& path) {
  std::string dir = ParentDir(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename itself has succeeded
  ::close(fd);
}

base::Status ReplaceFile(const std::string& from, const std::string& to) {
  int err = FileFaultAt(FileStep::kBeforeRename, to);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return base::Fail(base::Error(fmt::format("rename {} {}: {}", from, to, ReasonText(err))));
  SyncParentDir(to);
  (void)FileFaultAt(FileStep::kAfterRename, to);  // the file is in place: a hook may only stop here
  return base::Ok();
}

base::Result<bool> PublishNewFile(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    SyncParentDir(to);
    return true;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without the no-replace rename: a hard link never replaces a name either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      SyncParentDir(to);
      return true;
    }
    err = errno;
  }
  ::unlink(from.c_str());
  if (err == EEXIST) return false;
  return base::Fail(base::Error(fmt::format("rename {} {}: {}", from, to, ReasonText(err))));
}

}  // namespace corvane::keyring
