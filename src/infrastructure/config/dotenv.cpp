#include "infrastructure/config/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool ValidName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<DotenvVars> Run() {
    DotenvVars vars;
    while (pos_ < text_.size()) {
      std::size_t start_line = line_ + 1;
      std::string_view line = TrimBlanks(NextLine());
      if (line.empty() || line.front() == '#') continue;
      if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
        line = TrimBlanks(line.substr(6));
      }
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return Bad(start_line, "missing \"=\"");
      std::string name(TrimBlanks(line.substr(0, eq)));
      if (!ValidName(name)) return Bad(start_line, "invalid variable name");
      auto value = Value(TrimBlanks(line.substr(eq + 1)), start_line);
      if (!value) return base::Fail(value.error());
      if (value->find('\0') != std::string::npos) return Bad(start_line, "NUL byte in value");
      bool replaced = false;
      for (auto& [k, v] : vars) {
        if (k == name) {
          v = *value;
          replaced = true;
        }
      }
      if (!replaced) vars.emplace_back(std::move(name), std::move(*value));
    }
    return vars;
  }

 private:
  // The next line without its line end; CR before LF is dropped.
  std::string_view NextLine() {
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  static std::unexpected<base::Error> Bad(std::size_t line, std::string_view what) {
    return base::Fail(fmt::format("invalid .env line {}: {}", line, what));
  }

  // `rest` is the trimmed text after "="; quoted values may continue on the following lines.
  base::Result<std::string> Value(std::string_view rest, std::size_t line_no) {
    if (rest.empty()) return std::string();
    char quote = rest.front();
    if (quote != '"' && quote != '\'') {
      // An inline comment starts at a "#" that follows a blank.
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && IsBlank(rest[i - 1])) {
          rest = rest.substr(0, i);
          break;
        }
      }
      return std::string(TrimBlanks(rest));
    }
    std::string out;
    std::string_view chunk = rest.substr(1);
    while (true) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        char c = chunk[i];
        if (c == quote) {
          std::string_view tail = TrimBlanks(chunk.substr(i + 1));
          if (!tail.empty() && tail.front() != '#') return Bad(line_no, "text after closing quote");
          return out;
        }
        if (quote == '"' && c == '\\' && i + 1 < chunk.size()) {
          char e = chunk[++i];
          switch (e) {
            case 'n':
              out += '\n';
              break;
            case 'r':
              out += '\r';
              break;
            case 't':
              out += '\t';
              break;
            case '"':
            case '\\':
            case '$':
              out += e;
              break;
            default:
              out += '\\';
              out += e;
          }
          continue;
        }
        out += c;
      }
      if (pos_ >= text_.size()) return Bad(line_no, "unterminated quoted value");
      out += '\n';
      chunk = NextLine();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
};

}  // namespace

base::Result<DotenvVars> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

base::Result<DotenvVars> ReadDotenvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto vars = ParseDotenv(text);
  if (!vars) return base::Fail(base::Wrap(vars.error(), path));
  return vars;
}

}  // namespace corvane::config
