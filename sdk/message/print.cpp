#include <fmt/format.h>
#include <unistd.h>

#include <cctype>

#include "base/field_value.h"
#include "base/json_text.h"
#include "message/client.h"

namespace corvane::message {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kBold = "\033[1m";

const char* KindColor(const Envelope& envelope) {
  switch (envelope.index()) {
    case 0:
      return "\033[1;36m";  // request: cyan
    case 1:
      return "\033[1;32m";  // response: green
    case 2:
      return "\033[1;33m";  // event: yellow
    default:
      return "\033[1;31m";  // error: red
  }
}

bool HasContent(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_array() || value.is_object()) return !value.empty();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

void AppendValue(std::string& out, const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      out += fmt::format("  {}{}:{} {}\n", kBold, it.key(), kReset, base::DumpJsonAny(it.value()));
    }
  } else {
    out += fmt::format("  {}\n", base::DumpJsonAny(value));
  }
}

void WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Print(const Envelope& envelope, const std::optional<PrintConfig>& config) {
  if (!config) return;
  std::string kind(TypeOf(envelope));
  for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out = fmt::format("{}{}{} {}\n", KindColor(envelope), kind, kReset, ActionOf(envelope));
  const std::string& source =
      std::visit([](const auto& m) -> const std::string& { return m.Source; }, envelope);
  if (!source.empty()) out += fmt::format("  Source: {}\n", source);
  if (!SessionIDOf(envelope).empty()) out += fmt::format("  Session: {}\n", SessionIDOf(envelope));
  if (const auto* error = std::get_if<ErrorMessage>(&envelope)) {
    out += fmt::format("  Error: {}: {}\n", error->Error.Code, error->Error.Message);
  }
  if (config->ShowPayload) {
    const std::optional<Json>* payload = std::visit(
        [](const auto& m) -> const std::optional<Json>* {
          if constexpr (requires { m.Payload; }) {
            return &m.Payload;
          } else {
            return nullptr;
          }
        },
        envelope);
    if (payload && *payload && HasContent(**payload)) {
      out += "  Payload:\n";
      AppendValue(out, **payload);
    }
  }
  out += std::string(50, '-') + "\n";
  WriteAll(out);
}

}  // namespace corvane::message
