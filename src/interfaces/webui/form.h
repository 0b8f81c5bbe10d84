// Form fields and cookies as the set-up pages read them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "infrastructure/http/server.h"
#include "infrastructure/http/url.h"

namespace corvane::webui {

// The URL-encoded body's fields, then the query's: a field the body lacks is taken from the query.
class FormValues {
 public:
  // Fails on a bad escape in the body or the query.
  static base::Result<FormValues> Parse(const http::Request& r);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  http::QueryValues body_;
  http::QueryValues query_;
};

// Blanks (space, tab, line breaks, vertical tab, form feed) removed at both ends.
std::string TrimSpace(std::string_view text);
// The value of the first cookie of that name in the request's Cookie headers; empty when none.
std::string FirstCookie(const http::Request& r, std::string_view name);

}  // namespace corvane::webui
