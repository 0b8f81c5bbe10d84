// The text form of log lines, plain and coloured.
#pragma once

#include <string>
#include <string_view>

#include "base/time_text.h"
#include "infrastructure/logging/logger.h"

namespace corvane::logging {

// True unless `text` consists only of A-Z, a-z, 0-9 and - . _ / @ ^ + (an empty text is bare).
bool NeedsQuoting(std::string_view text);
// A double-quoted text with Go-style escapes for quotes, backslashes, control characters and
// bytes that are not UTF-8; printable UTF-8 stays as it is.
std::string QuoteText(std::string_view text);
// QuoteText appended to `out`.
void AppendQuoted(std::string& out, std::string_view text);

// When the process started, for the standard logger's coloured "[0042]" stamps.
base::SystemTime ProcessStart();

// One whole line of `entry`, ending in a newline.
std::string FormatEntry(const Entry& entry, bool color, TimeStyle style);
// The same line appended to `out`; allocates only when `out` must grow (or a field is of a kind
// without a cheap text form).
void AppendEntry(std::string& out, const Entry& entry, bool color, TimeStyle style);

}  // namespace corvane::logging
