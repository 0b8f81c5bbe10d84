#include "infrastructure/http/mux.h"

#include <algorithm>
#include <set>

#include "infrastructure/http/url.h"

namespace corvane::http {

namespace {

// How specific a matching pattern is: an exact path beats any subtree, a longer subtree a shorter
// one. -1 when it does not match.
long Specificity(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) {
    if (!path.starts_with(pattern)) return -1;
    return static_cast<long>(pattern.size());
  }
  return pattern == path ? 1L << 30 : -1;
}

}  // namespace

void ServeMux::Handle(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

const ServeMux::Route* ServeMux::match(const Request& r, std::vector<std::string>* allowed) const {
  const Route* best = nullptr;
  long best_rank = -1;
  std::set<std::string> methods;
  for (const auto& route : routes_) {
    const long rank = Specificity(route.path, r.path);
    if (rank < 0) continue;
    methods.insert(route.method);
    if (route.method == "GET") methods.insert("HEAD");
    const bool method_ok = route.method == r.method || (r.method == "HEAD" && route.method == "GET");
    if (method_ok && rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  if (allowed != nullptr) allowed->assign(methods.begin(), methods.end());
  return best;
}

void ServeMux::Serve(const Request& r, ResponseWriter& w) const {
  if (r.method != "CONNECT") {
    const std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string location = EscapePath(clean);
      if (!r.raw_query.empty()) location += "?" + SafeRawQuery(r.raw_query);
      Redirect(w, r, location, 301);
      return;
    }
  }
  std::vector<std::string> allowed;
  const Route* route = match(r, &allowed);
  if (route != nullptr) {
    route->handler(r, w);
    return;
  }
  if (!allowed.empty()) {
    std::string list;
    for (const auto& m : allowed) list += (list.empty() ? "" : ", ") + m;
    w.SetHeader("Allow", list);
    WriteError(w, 405, "Method Not Allowed");
    return;
  }
  WriteError(w, 404, "404 page not found");
}

}  // namespace corvane::http
