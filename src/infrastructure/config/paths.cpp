#include "infrastructure/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace corvane::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  std::string parent = DirName(path);
  if (parent != "." && parent != "/" && parent != CleanPath(path)) {
    if (auto made = MakeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in between.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(fmt::format("mkdir {}: {}", path, std::strerror(err)));
  }
  return base::Ok();
}

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// "~" and "~/x" name the home directory; "~user" is left as it is (and so counts as relative).
std::string ExpandHome(const std::string& value, const std::string& home) {
  if (value == "~") return home;
  if (value.starts_with("~/")) return JoinPath({home, std::string_view(value).substr(2)});
  return value;
}

std::string BaseDir(const char* var, const std::string& home, const std::string& fallback) {
  std::string v = ExpandHome(Getenv(var), home);
  if (!v.empty() && v.front() == '/') return CleanPath(v);
  return fallback;
}

std::vector<std::string> BaseDirList(const char* var, const std::string& home,
                                     std::vector<std::string> fallback) {
  std::vector<std::string> out;
  std::string raw = Getenv(var);
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    std::size_t end = raw.find(':', pos);
    if (end == std::string::npos) end = raw.size();
    std::string entry = ExpandHome(raw.substr(pos, end - pos), home);
    pos = end + 1;
    if (entry.empty() || entry.front() != '/') continue;
    entry = CleanPath(entry);
    bool seen = false;
    for (const auto& e : out) seen = seen || e == entry;
    if (!seen) out.push_back(std::move(entry));
  }
  return out.empty() ? fallback : out;
}

}  // namespace

XdgBaseDirs XdgBaseDirs::FromEnvironment() {
  XdgBaseDirs d;
  d.home = Getenv("HOME");
  if (d.home.empty()) d.home = "/";
  d.config_home = BaseDir("XDG_CONFIG_HOME", d.home, JoinPath({d.home, ".config"}));
  d.data_home = BaseDir("XDG_DATA_HOME", d.home, JoinPath({d.home, ".local/share"}));
  d.state_home = BaseDir("XDG_STATE_HOME", d.home, JoinPath({d.home, ".local/state"}));
  d.cache_home = BaseDir("XDG_CACHE_HOME", d.home, JoinPath({d.home, ".cache"}));
  d.runtime_dir = BaseDir("XDG_RUNTIME_DIR", d.home, fmt::format("/run/user/{}", ::getuid()));
  d.config_dirs = BaseDirList("XDG_CONFIG_DIRS", d.home, {"/etc/xdg"});
  d.data_dirs = BaseDirList("XDG_DATA_DIRS", d.home, {"/usr/local/share", "/usr/share"});
  return d;
}

}  // namespace corvane::config
