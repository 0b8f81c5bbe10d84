// A method-and-path request router: exact paths, subtrees (a pattern ending in "/"), the most
// specific match first, HEAD through GET routes, 405 with Allow, and clean-path redirects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/http/server.h"

namespace corvane::http {

// Filled before use, then read-only: Serve may run on many threads at once.
class ServeMux {
 public:
  // `path` without a trailing slash matches itself only; with one it matches everything below.
  void Handle(std::string method, std::string path, Handler handler);
  void Serve(const Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  const Route* match(const Request& r, std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
};

}  // namespace corvane::http
