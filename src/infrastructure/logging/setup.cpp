#include "infrastructure/logging/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/task.h"
#include "infrastructure/logging/file_handler.h"

namespace corvane::logging {

namespace {

// The standard logger's settings: standard error, level info, no hooks.
std::shared_ptr<LoggerCore> StandardSettingsCore() {
  return std::make_shared<LoggerCore>(LoggerOptions{
      .level = Level::kInfo,
      .color = ::isatty(STDERR_FILENO) == 1,
      .time_style = TimeStyle::kStandard,
      .outputs = {StderrOutput()},
  });
}

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

bool TerminalDecision(bool stdout_is_terminal, std::string_view term) {
  return stdout_is_terminal && term != "dumb";
}

bool RunsInTerminal() { return TerminalDecision(::isatty(STDOUT_FILENO) == 1, Env("TERM")); }

base::Result<LoggerSetup> SetupLogger(const LoggerSettings& settings) {
  auto core = StandardSettingsCore();

  auto level = ParseLevel(settings.level);
  if (!level) return base::Fail(level.error());
  Logger(StandardSettingsCore()).Infof("Setting log level to {}", settings.level);
  core->SetLevel(*level);

  Logger root(core);

  core->SetColor(RunsInTerminal());
  core->SetTimeStyle(TimeStyle::kLocalOffset);
  FileHandler file(FileConfig{}, settings.log_dir);
  auto file_output = file.Setup();
  if (!file_output) {
    base::Error err = base::Wrap(file_output.error(), "failed to setup file logging");
    return base::Fail(base::Wrap(err, "failed to configure logging service"));
  }
  std::vector<std::shared_ptr<Output>> outputs{StdoutOutput()};
  if (*file_output) outputs.push_back(*file_output);
  core->SetOutputs(std::move(outputs));

  auto memory_hook = std::make_shared<MemoryHook>(MemoryHook::kDefaultMaxLines);
  core->AddHook(memory_hook);
  if (settings.make_remote_hook) {
    // The remote push never fails the set-up.
    try {
      if (auto remote = settings.make_remote_hook()) core->AddHook(std::move(remote));
    } catch (const std::exception& e) {
      StandardLogger().WithField("error", e.what()).Warn("Remote logging not available");
    } catch (...) {
      StandardLogger().Warn("Remote logging not available");
    }
  }

  base::SetTaskFailureHandler([root](const std::string& name, const std::string& what) {
    root.WithField("task", name).WithField("error", what).Error("Task failed");
  });

  return LoggerSetup{root, memory_hook};
}

}  // namespace corvane::logging
