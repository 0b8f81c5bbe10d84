// Reading .env files: NAME=value lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::config {

using DotenvVars = std::vector<std::pair<std::string, std::string>>;

// Parses .env text. Accepted forms:
//   NAME=value          unquoted; ends at the line end or at a "#" that follows a blank; trimmed
//   NAME="value"        escapes \n \r \t \" \\ \$; may span lines
//   NAME='value'        literal; may span lines
//   export NAME=value   "export" is ignored
// Blank lines and lines starting with "#" are skipped; CR before LF is ignored. A name is
// letters, digits, "_", "." and "-", not starting with a digit. A name given twice keeps its
// last value at its first position. A line without "=", a bad name, an unterminated quote,
// text after a closing quote or a NUL byte is an error naming the line.
base::Result<DotenvVars> ParseDotenv(std::string_view text);

// Reads and parses one file; a file that cannot be read is an error.
base::Result<DotenvVars> ReadDotenvFile(const std::string& path);

}  // namespace corvane::config
