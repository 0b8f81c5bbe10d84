#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "infrastructure/config/config.h"
#include "infrastructure/config/marks.h"

namespace corvane::config {

namespace fs = std::filesystem;

namespace {

// True when `dir` is `protected_dir` or one of its ancestors (both canonical).
bool Covers(const fs::path& dir, const fs::path& protected_dir) {
  auto d = dir.begin();
  auto p = protected_dir.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == protected_dir.end() || *d != *p) return false;
  }
  return true;
}

// Directories no clean-up may remove: the root, the home directory and the user's base
// directories, as configured and at their default places.
std::vector<fs::path> ProtectedDirectories(const XdgBaseDirs& xdg) {
  std::vector<std::string> texts = {"/",
                                    xdg.home,
                                    xdg.config_home,
                                    xdg.data_home,
                                    xdg.state_home,
                                    xdg.cache_home,
                                    xdg.runtime_dir,
                                    JoinPath({xdg.home, ".config"}),
                                    JoinPath({xdg.home, ".local/share"}),
                                    JoinPath({xdg.home, ".local/state"}),
                                    JoinPath({xdg.home, ".cache"})};
  std::vector<fs::path> out;
  for (const auto& t : texts) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(t), ec);
    out.push_back(ec ? fs::path(CleanPath(t)) : p);
  }
  return out;
}

}  // namespace

std::vector<std::string> Config::CleanupTargets(bool keep_config) const {
  std::vector<std::string> targets;
  if (!keep_config) targets.push_back(ConfigDir);
  for (const std::string* d : {&DataDir, &SecretsDir, &CacheDir, &LogDir, &StateDir, &RuntimeDir}) {
    targets.push_back(*d);
  }
  return targets;
}

void Config::ListCleanupTargets(bool keep_config, std::ostream& out) const {
  out << "The following directories will be deleted:\n";
  for (const auto& t : CleanupTargets(keep_config)) {
    out << fmt::format("  {} {}\n", PathExists(t) ? kMarkOk : kMarkMissing, t);
  }
}

base::Status Config::Cleanup(bool keep_config) const {
  const auto protected_dirs = ProtectedDirectories(xdg_);
  for (const auto& target : CleanupTargets(keep_config)) {
    auto failed = [&target](std::string cause) {
      return base::Fail(
          base::Wrap(base::Error(std::move(cause)), fmt::format("failed to remove {}", target)));
    };
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // already gone
      return failed(fmt::format("lstat {}: {}", target, std::strerror(errno)));
    }
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      // Only the link goes; what it points to is left alone.
      fs::remove(target, ec);
      if (ec) return failed(ec.message());
      continue;
    }
    fs::path real = fs::canonical(target, ec);
    if (ec) return failed(ec.message());
    for (const auto& p : protected_dirs) {
      if (Covers(real, p))
        return failed(fmt::format("refusing to remove protected directory {}", p.string()));
    }
    fs::remove_all(target, ec);
    if (ec) return failed(ec.message());
  }
  return base::Ok();
}

bool ConfirmCleanup(std::istream& in, std::ostream& out) {
  out << "Are you sure you want to delete all data? (yes/N): " << std::flush;
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream words(line);
  std::string first;
  words >> first;
  for (char& c : first) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return first == "yes";
}

int RunCleanupCommand(const Config& config, bool force, bool dry_run, bool keep_config, std::istream& in,
                      std::ostream& out) {
  if (dry_run) {
    config.ListCleanupTargets(keep_config, out);
    return 0;
  }
  if (!force && !ConfirmCleanup(in, out)) {
    out << "Cleanup cancelled.\n";
    return 0;
  }
  if (auto done = config.Cleanup(keep_config); !done) {
    out << fmt::format("Error: {}\n", done.error().Message());
    return 1;
  }
  out << kMarkOk << " Cleanup completed\n";
  return 0;
}

}  // namespace corvane::config
