// Path texts and the XDG base directories of the current user.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {

// The shortest equivalent of a '/'-separated path: one "/" between elements, "." elements
// dropped, ".." folded into its parent (and dropped at the root), no trailing "/". An empty
// path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined by "/" and cleaned; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Everything before the last element, cleaned ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string DirName(std::string_view path);

// True when something exists at `path` (links followed).
bool PathExists(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the umask). An existing directory
// keeps its mode; an existing non-directory is an error ("mkdir <path>: <reason>").
base::Status MakeDirectories(const std::string& path, mode_t mode);

// The user's base directories, read once from the environment. A variable counts only when it
// holds an absolute path after a leading "~" (alone or followed by "/") is expanded; otherwise
// the default applies. Lists are split on ":", relative entries dropped, duplicates removed,
// and fall back to their defaults when nothing remains. Every path is cleaned.
struct XdgBaseDirs {
  std::string home;                      // HOME, or "/" when empty
  std::string config_home;               // XDG_CONFIG_HOME, default <home>/.config
  std::string data_home;                 // XDG_DATA_HOME, default <home>/.local/share
  std::string state_home;                // XDG_STATE_HOME, default <home>/.local/state
  std::string cache_home;                // XDG_CACHE_HOME, default <home>/.cache
  std::string runtime_dir;               // XDG_RUNTIME_DIR, default /run/user/<uid>
  std::vector<std::string> config_dirs;  // XDG_CONFIG_DIRS, default /etc/xdg
  std::vector<std::string> data_dirs;    // XDG_DATA_DIRS, default /usr/local/share:/usr/share

  static XdgBaseDirs FromEnvironment();
};

}  // namespace corvane::config
