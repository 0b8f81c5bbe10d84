// Small POSIX file helpers for secret files: exact modes, no symlink following, durable replaces.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::keyring {

// "<op> <path>: <reason>" for the current errno, reason in lower case ("no such file or directory").
base::Error SysError(std::string_view op, const std::string& path, int err);

// The whole file.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Writes `data` to `tmp_path` (created fresh with exactly `mode`, never through a symlink; a stale
// file of that name is removed first) and flushes it to disk. On failure the temporary is removed.
base::Status WriteTempFile(const std::string& tmp_path, std::string_view data, unsigned mode);

// Moves `from` over `to` and flushes the directory entry.
base::Status ReplaceFile(const std::string& from, const std::string& to);

// Moves `from` to `to` only when `to` does not exist yet; false (and `from` removed) when another
// writer created `to` first.
base::Result<bool> PublishNewFile(const std::string& from, const std::string& to);

// Flushes the directory that holds `path`.
void SyncParentDir(const std::string& path);

}  // namespace corvane::keyring
