#include "interfaces/webui/form.h"

#include <algorithm>
#include <cctype>

namespace corvane::webui {

base::Result<FormValues> FormValues::Parse(const http::Request& r) {
  FormValues form;
  auto body = http::ParseQuery(r.body);
  if (!body) return base::Fail(body.error());
  auto query = http::ParseQuery(r.raw_query);
  if (!query) return base::Fail(query.error());
  form.body_ = std::move(*body);
  form.query_ = std::move(*query);
  return form;
}

bool FormValues::Has(std::string_view name) const {
  auto named = [&](const auto& kv) { return kv.first == name; };
  return std::any_of(body_.begin(), body_.end(), named) || std::any_of(query_.begin(), query_.end(), named);
}

std::string FormValues::Get(std::string_view name) const {
  for (const auto& [k, v] : body_) {
    if (k == name) return v;
  }
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

std::string TrimSpace(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string FirstCookie(const http::Request& r, std::string_view name) {
  for (const auto& [header, value] : r.headers) {
    if (header.size() != 6 || !std::equal(header.begin(), header.end(), "cookie", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      continue;
    }
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = pair.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      if (key != name) continue;
      std::string_view v = pair.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace corvane::webui
