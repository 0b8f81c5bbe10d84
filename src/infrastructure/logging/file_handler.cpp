#include "infrastructure/logging/file_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/serial_executor.h"

namespace corvane::logging {

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;
constexpr std::string_view kBackupPrefix = "corvane-agent-";
constexpr std::string_view kBackupExt = ".log";
constexpr std::string_view kCompressSuffix = ".gz";
constexpr std::size_t kStampLength = 23;  // "2006-01-02T15-04-05.000"
constexpr mode_t kFileMode = 0600;

std::string ErrnoText() { return std::strerror(errno); }

void Notice(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());  // stderr is the last resort: nowhere else to tell
}

// mkdir -p with `mode` for the directories it creates; existing ones keep theirs.
base::Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeDirs(path.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("mkdir {}: {}", path, ErrnoText()));
  }
  return base::Ok();
}

std::optional<base::SystemTime> ParseStamp(std::string_view s) {
  // 2006-01-02T15-04-05.000
  if (s.size() != kStampLength || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec, ms;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, sec) || !num(20, 3, ms) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      sec > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

struct Backup {
  std::string name;  // file name in the log directory
  std::string stem;  // without ".gz": a .log and its .log.gz are one backup
  base::SystemTime time;
  bool compressed;
};

// The rotated files of `dir`, newest first; names that do not parse are not ours and are left.
std::vector<Backup> ListBackups(const std::string& dir) {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kBackupPrefix)) continue;
    bool compressed = false;
    std::string_view stem = name;
    if (stem.ends_with(kCompressSuffix)) {
      compressed = true;
      stem.remove_suffix(kCompressSuffix.size());
    }
    if (!stem.ends_with(kBackupExt)) continue;
    std::string_view stamp =
        stem.substr(kBackupPrefix.size(), stem.size() - kBackupPrefix.size() - kBackupExt.size());
    auto t = ParseStamp(stamp);
    if (!t) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(Backup{std::string(name), std::string(stem), *t, compressed});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.name < b.name;
  });
  return out;
}

// gzip `src` into `dst` (created 0600), then deletes `src`. On failure `dst` is removed and
// `src` kept.
base::Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(fmt::format("failed to open log file: {}", ErrnoText()));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (out < 0) {
    std::string why = ErrnoText();
    ::close(in);
    return base::Fail(fmt::format("failed to open compressed log file: {}", why));
  }
  (void)::fchmod(out, kFileMode);  // an older partial copy may have had another mode
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Fail("failed to start gzip stream");
  }
  std::string failure;
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("failed to read log file: {}", ErrnoText());
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      int code = 0;
      failure = fmt::format("failed to compress log file: {}", ::gzerror(gz, &code));
      break;
    }
  }
  ::close(in);
  int closed = ::gzclose(gz);  // also closes `out`
  if (failure.empty() && closed != Z_OK)
    failure = fmt::format("failed to close compressed log file ({})", closed);
  if (!failure.empty()) {
    ::unlink(dst.c_str());
    return base::Fail(failure);
  }
  if (::unlink(src.c_str()) != 0)
    return base::Fail(fmt::format("failed to remove log file: {}", ErrnoText()));
  return base::Ok();
}

}  // namespace

std::string BackupName(base::SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", kBackupPrefix, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, kBackupExt);
}

struct FileHandler::Impl {
  Impl(FileConfig c, std::string dir, std::uint64_t limit, Clock clk)
      : config(c),
        log_dir(std::move(dir)),
        path(log_dir + "/" + std::string(kLogFileName)),
        max_bytes(limit),
        clock(clk ? std::move(clk) : Clock([] { return std::chrono::system_clock::now(); })) {}

  ~Impl() {
    {
      base::MutexLock lock(mill_mu);
      mill_stop = true;
    }
    mill_cv.notify_all();
    mill.Join();
    if (fd >= 0) ::close(fd);
  }

  const FileConfig config;
  const std::string log_dir;
  const std::string path;
  const std::uint64_t max_bytes;
  const Clock clock;

  std::atomic<std::uint64_t> write_count{0};
  std::atomic<std::uint64_t> error_count{0};

  // The open file; guarded by file_mu.
  mutable base::Mutex file_mu;
  int fd CORVANE_GUARDED_BY(file_mu) = -1;
  std::uint64_t size CORVANE_GUARDED_BY(file_mu) = 0;

  // Background clean-up; guarded by mill_mu.
  mutable base::Mutex mill_mu;
  mutable base::CondVar mill_cv;
  bool mill_requested CORVANE_GUARDED_BY(mill_mu) = false;
  bool mill_running CORVANE_GUARDED_BY(mill_mu) = false;
  bool mill_stop CORVANE_GUARDED_BY(mill_mu) = false;
  // Runs the clean-ups, with a thread only while one is pending; last: joined in the destructor
  // before the rest goes.
  base::SerialExecutor mill{"log-file-cleanup"};

  base::Status Write(std::string_view data) {
    base::MutexLock lock(file_mu);
    std::uint64_t len = data.size();
    if (len > max_bytes) {
      return base::Fail(fmt::format("write length {} exceeds maximum file size {}", len, max_bytes));
    }
    if (fd < 0) {
      if (auto st = OpenExistingOrNew(len); !st) return st;
    }
    if (size + len > max_bytes) {
      if (auto st = Rotate(); !st) return st;
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(fmt::format("write {}: {}", path, ErrnoText()));
      }
      size += static_cast<std::uint64_t>(n);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  base::Status Close() {
    base::MutexLock lock(file_mu);
    if (fd < 0) return base::Ok();
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return base::Fail(fmt::format("close {}: {}", path, ErrnoText()));
    return base::Ok();
  }

  // REQUIRES: file_mu held.
  base::Status OpenExistingOrNew(std::uint64_t write_len) CORVANE_REQUIRES(file_mu) {
    RequestMill();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return OpenNew();
      return base::Fail(fmt::format("error getting log file info: {}", ErrnoText()));
    }
    if (static_cast<std::uint64_t>(st.st_size) + write_len > max_bytes) return Rotate();
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f < 0) return OpenNew();  // start afresh rather than lose the line
    fd = f;
    size = static_cast<std::uint64_t>(st.st_size);
    return base::Ok();
  }

  // Moves an existing file aside as a 0600 backup and starts an empty one. REQUIRES: file_mu held.
  base::Status OpenNew() CORVANE_REQUIRES(file_mu) {
    if (auto st = MakeDirs(log_dir, 0755); !st) {
      return base::Fail(base::Wrap(st.error(), "can't make directories for new logfile"));
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
      std::string backup = FreeBackupPath(clock());
      if (::rename(path.c_str(), backup.c_str()) != 0) {
        return base::Fail(fmt::format("can't rename log file: {}", ErrnoText()));
      }
      (void)::chmod(backup.c_str(), kFileMode);  // best effort: the backup keeps its content either way
    }
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileMode);
    if (f < 0) return base::Fail(fmt::format("can't open new logfile: {}", ErrnoText()));
    fd = f;
    size = 0;
    return base::Ok();
  }

  // REQUIRES: file_mu held.
  base::Status Rotate() CORVANE_REQUIRES(file_mu) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (auto st = OpenNew(); !st) return st;
    RequestMill();
    return base::Ok();
  }

  // A backup name not yet taken: two rotations in one millisecond must not overwrite a backup.
  std::string FreeBackupPath(base::SystemTime t) const {
    for (int i = 0; i < 1000; ++i) {
      std::string candidate = log_dir + "/" + BackupName(t + std::chrono::milliseconds(i));
      struct stat st {};
      std::string gz = candidate + std::string(kCompressSuffix);
      if (::lstat(candidate.c_str(), &st) != 0 && ::lstat(gz.c_str(), &st) != 0) return candidate;
    }
    return log_dir + "/" + BackupName(t);
  }

  // Requests one clean-up; requests made before it starts share it.
  void RequestMill() {
    base::MutexLock lock(mill_mu);
    if (mill_stop || mill_requested) return;
    mill_requested = true;
    if (!mill.Post([this] { MillPending(); })) mill_requested = false;
    mill_cv.notify_all();
  }

  // On the executor: the clean-up requested last, unless the handler is going.
  void MillPending() {
    base::MutexLock lock(mill_mu);
    mill_requested = false;
    if (mill_stop) {
      mill_cv.notify_all();
      return;
    }
    mill_running = true;
    lock.unlock();
    try {
      MillOnce();
    } catch (...) {
      // Clean-up is best effort; the next rotation tries again.
    }
    lock.lock();
    mill_running = false;
    mill_cv.notify_all();
  }

  // Deletes backups beyond the newest MaxBackups or older than MaxAge, then compresses the rest.
  void MillOnce() {
    auto backups = ListBackups(log_dir);
    std::vector<Backup> remove, keep;
    std::set<std::string> stems;
    auto cutoff = clock() - std::chrono::hours(24) * std::max(config.MaxAge, 0);
    for (auto& b : backups) {
      stems.insert(b.stem);
      bool too_many = config.MaxBackups > 0 && stems.size() > static_cast<std::size_t>(config.MaxBackups);
      bool too_old = config.MaxAge > 0 && b.time < cutoff;
      (too_many || too_old ? remove : keep).push_back(b);
    }
    for (const auto& b : remove) {
      std::string p = log_dir + "/" + b.name;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        Notice(fmt::format("failed to remove old log file {}: {}", p, ErrnoText()));
      }
    }
    if (!config.Compress) return;
    for (const auto& b : keep) {
      if (b.compressed) continue;
      std::string p = log_dir + "/" + b.name;
      if (auto st = CompressFile(p, p + std::string(kCompressSuffix)); !st) {
        Notice(fmt::format("failed to compress log file {}: {}", p, st.error().Message()));
      }
    }
  }
};

// The output the logger writes to; counts every write.
class fileWriter : public Output {
 public:
  explicit fileWriter(std::shared_ptr<FileHandler::Impl> handler) : handler_(std::move(handler)) {}

  base::Status Write(std::string_view line) override {
    auto st = handler_->Write(line);
    (st ? handler_->write_count : handler_->error_count).fetch_add(1);
    return st;
  }
  bool Plain() const override { return true; }

 private:
  std::shared_ptr<FileHandler::Impl> handler_;
};

FileHandler::FileHandler(FileConfig config, std::string log_dir)
    : FileHandler(config, std::move(log_dir), 0, nullptr) {}

FileHandler::FileHandler(FileConfig config, std::string log_dir, std::uint64_t max_bytes, Clock clock) {
  if (max_bytes == 0) {
    max_bytes = static_cast<std::uint64_t>(config.MaxSize > 0 ? config.MaxSize : 100) * kMegabyte;
  }
  impl_ = std::make_shared<Impl>(config, std::move(log_dir), max_bytes, std::move(clock));
}

base::Result<std::shared_ptr<Output>> FileHandler::Setup() {
  if (!impl_->config.Enabled) return std::shared_ptr<Output>();
  if (auto st = MakeDirs(impl_->log_dir, 0755); !st) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to create log directory {}: {}", impl_->log_dir, st.error().Message()),
        st.error()));
  }
  return std::shared_ptr<Output>(std::make_shared<fileWriter>(impl_));
}

base::Status FileHandler::Close() { return impl_->Close(); }

FileHandler::Metrics FileHandler::GetMetrics() const {
  return Metrics{impl_->write_count.load(), impl_->error_count.load()};
}

void FileHandler::WaitIdle() const {
  base::MutexLock lock(impl_->mill_mu);
  impl_->mill_cv.wait(lock, [&]() CORVANE_REQUIRES(impl_->mill_mu) {
    return (!impl_->mill_requested && !impl_->mill_running) || impl_->mill_stop;
  });
}

const std::string& FileHandler::LogDir() const { return impl_->log_dir; }
std::string FileHandler::FilePath() const { return impl_->path; }

}  // namespace corvane::logging
