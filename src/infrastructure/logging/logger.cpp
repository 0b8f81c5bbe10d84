#include "infrastructure/logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

#include "base/mutex.h"
#include "base/process.h"
#include "infrastructure/logging/text_format.h"

namespace corvane::logging {

namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Writes all of `text` to `fd` with as few write(2) calls as the kernel allows.
base::Status WriteAll(int fd, std::string_view text, std::string_view name) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("write {}: {}", name, std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

class FdOutput : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Status Write(std::string_view line) override { return WriteAll(fd_, line, name_); }

 private:
  int fd_;
  std::string name_;
};

std::uint32_t LevelBit(Level level) {
  auto i = static_cast<unsigned>(level);
  return i < 32 ? (1u << i) : 0;
}

// Short notices of the logger itself; they bypass every output so a broken one cannot recurse.
void Notice(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, text, "/dev/stderr");  // stderr is the last resort: nowhere else to tell
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<int>(level);
  if (i < 0 || i >= static_cast<int>(std::size(kLevelNames))) return "unknown";
  return kLevelNames[i];
}

base::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return base::Fail(fmt::format("not a valid log level: {}", QuoteText(text)));
}

std::vector<Level> AllLevels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

std::shared_ptr<Output> StdoutOutput() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDOUT_FILENO, "/dev/stdout"));
  return *out;
}

std::shared_ptr<Output> StderrOutput() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO, "/dev/stderr"));
  return *out;
}

// ---------------------------------------------------------------------------------------------
// LoggerCore

// What a line goes through; replaced whole on a change, so a line takes it without copying.
struct Sinks {
  struct Slot {
    std::shared_ptr<Output> output;
    // One line at a time to each output, so lines of different threads never interleave; an
    // output kept across a change keeps its lock.
    std::shared_ptr<std::mutex> mu;
  };
  std::vector<Slot> outputs;
  std::vector<std::pair<std::shared_ptr<Hook>, std::uint32_t>> hooks;  // with their level masks
  std::uint32_t hooked_levels = 0;                                     // the union of the masks
};

struct LoggerCore::Impl {
  std::atomic<int> level;
  std::atomic<bool> color;
  std::atomic<TimeStyle> time_style;

  // Guards `sinks` only: a line takes the current set and writes outside the lock.
  base::Mutex mu;
  std::shared_ptr<const Sinks> sinks CORVANE_GUARDED_BY(mu) = std::make_shared<const Sinks>();

  std::shared_ptr<const Sinks> Current() {
    base::MutexLock lock(mu);
    return sinks;
  }
  // REQUIRES: mu held.
  void Change(const std::function<void(Sinks&)>& change) CORVANE_REQUIRES(mu) {
    auto next = std::make_shared<Sinks>(*sinks);
    change(*next);
    sinks = std::move(next);
  }
};

LoggerCore::LoggerCore(LoggerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->level = static_cast<int>(options.level);
  impl_->color = options.color;
  impl_->time_style = options.time_style;
  SetOutputs(std::move(options.outputs));
}

void LoggerCore::SetLevel(Level level) { impl_->level = static_cast<int>(level); }
Level LoggerCore::GetLevel() const { return static_cast<Level>(impl_->level.load()); }
void LoggerCore::SetColor(bool color) { impl_->color = color; }
void LoggerCore::SetTimeStyle(TimeStyle style) { impl_->time_style = style; }

void LoggerCore::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  base::MutexLock lock(impl_->mu);
  impl_->Change([&](Sinks& s) {
    std::vector<Sinks::Slot> slots;
    for (auto& out : outputs) {
      if (!out) continue;
      std::shared_ptr<std::mutex> mu;
      for (const auto& old : s.outputs) {
        if (old.output == out) mu = old.mu;
      }
      slots.push_back({std::move(out), mu ? mu : std::make_shared<std::mutex>()});
    }
    s.outputs = std::move(slots);
  });
}

// A hook's levels are read once, when it is added.
void LoggerCore::AddHook(std::shared_ptr<Hook> hook) {
  if (!hook) return;
  std::uint32_t mask = 0;
  for (Level l : hook->Levels()) mask |= LevelBit(l);
  base::MutexLock lock(impl_->mu);
  impl_->Change([&](Sinks& s) {
    s.hooks.emplace_back(std::move(hook), mask);
    s.hooked_levels |= mask;
  });
}

bool LoggerCore::Enabled(Level level) const { return static_cast<int>(level) <= impl_->level.load(); }

void LoggerCore::Log(Level level, std::string message, std::shared_ptr<const base::Fields> fields) {
  if (!Enabled(level)) return;
  if (!fields) fields = std::make_shared<const base::Fields>();
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  const std::shared_ptr<const Sinks> sinks = impl_->Current();

  if (sinks->hooked_levels & LevelBit(level)) {
    for (const auto& [h, mask] : sinks->hooks) {
      if (!(mask & LevelBit(level))) continue;
      try {
        if (auto st = h->Fire(entry); !st)
          Notice(fmt::format("Failed to fire hook: {}\n", st.error().Message()));
      } catch (const std::exception& e) {
        Notice(fmt::format("Failed to fire hook: {}\n", e.what()));
      } catch (...) {
        Notice("Failed to fire hook: unknown exception\n");
      }
    }
  }
  if (sinks->outputs.empty()) return;

  // The line is formatted once, into this thread's buffer (a fresh one when an output logs from
  // inside its Write), and written to each output in turn.
  struct Buffer {
    std::string text;
    bool in_use = false;
  };
  thread_local Buffer buffer;
  std::string nested;
  const bool outer = !buffer.in_use;
  std::string& line = outer ? buffer.text : nested;
  struct Release {
    Buffer* b;
    ~Release() {
      if (!b) return;
      b->in_use = false;
      // A rare huge line does not keep its memory for the thread's life.
      if (b->text.capacity() > 64 * 1024) std::string().swap(b->text);
    }
  } release{outer ? &buffer : nullptr};
  buffer.in_use = true;
  line.clear();
  const bool color = impl_->color.load();
  AppendEntry(line, entry, color, impl_->time_style.load());
  std::string plain;  // the uncoloured line, made when a plain output needs it
  for (const auto& [out, mu] : sinks->outputs) {
    // Each output on its own: a broken standard output must not keep the line from the file.
    try {
      if (color && out->Plain() && plain.empty()) AppendEntry(plain, entry, false, impl_->time_style.load());
      std::lock_guard lock(*mu);
      if (auto st = out->Write(color && out->Plain() ? plain : line); !st) {
        Notice(fmt::format("Failed to write to log, {}\n", st.error().Message()));
      }
    } catch (const std::exception& e) {
      Notice(fmt::format("Failed to write to log, {}\n", e.what()));
    } catch (...) {
      Notice("Failed to write to log, unknown exception\n");
    }
  }
}

std::string LoggerCore::Format(const Entry& entry) const {
  return FormatEntry(entry, impl_->color.load(), impl_->time_style.load());
}

// ---------------------------------------------------------------------------------------------
// Logger

namespace {

const std::shared_ptr<const base::Fields>& NoFields() {
  static auto* empty = new std::shared_ptr<const base::Fields>(std::make_shared<const base::Fields>());
  return *empty;
}

}  // namespace

Logger::Logger() : Logger(StandardCore()) {}

Logger::Logger(std::shared_ptr<LoggerCore> core) : core_(std::move(core)), fields_(NoFields()) {
  if (!core_) core_ = StandardCore();
}

Logger Logger::WithField(std::string key, base::FieldValue value) const {
  auto fields = std::make_shared<base::Fields>(*fields_);
  (*fields)[std::move(key)] = std::move(value);
  Logger out(core_);
  out.fields_ = std::move(fields);
  return out;
}

Logger Logger::WithFields(const base::Fields& fields) const {
  auto merged = std::make_shared<base::Fields>(*fields_);
  for (const auto& [k, v] : fields) (*merged)[k] = v;
  Logger out(core_);
  out.fields_ = std::move(merged);
  return out;
}

Logger Logger::WithError(const base::Error& err) const { return WithField("error", err); }

void Logger::Log(Level level, std::string message) const {
  if (!core_->Enabled(level)) return;
  core_->Log(level, std::move(message), fields_);
}

void Logger::Fatal(std::string message) const {
  Log(Level::kFatal, std::move(message));
  base::ExitProcess(1);
}

bool Logger::Enabled(Level level) const { return core_->Enabled(level); }

std::shared_ptr<LoggerCore> StandardCore() {
  static auto* core = new std::shared_ptr<LoggerCore>(std::make_shared<LoggerCore>(LoggerOptions{
      .level = Level::kInfo,
      .color = ::isatty(STDERR_FILENO) == 1,
      .time_style = TimeStyle::kStandard,
      .outputs = {StderrOutput()},
  }));
  return *core;
}

}  // namespace corvane::logging
