#include "domain/auth/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/time_text.h"

namespace corvane::auth {

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

std::string MethodWord(const std::string& method) {
  // "Post", "Delete": the form Go's client errors use, which readers of the logs know.
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitUrl(const std::string& url) {
  HostPort hp;
  CURLU* u = curl_url();
  if (u == nullptr) return hp;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      hp.host = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      hp.port = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return hp;
}

std::string ErrnoText(long err) {
  switch (err) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ECONNRESET:
      return "connection reset by peer";
    case ETIMEDOUT:
      return "i/o timeout";
    case EPIPE:
      return "broken pipe";
    default: {
      std::string s = std::strerror(static_cast<int>(err));
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return s;
    }
  }
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout;
  HttpOptions options;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, HttpOptions options)
    : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->curl = curl_easy_init();
  impl_->timeout = timeout;
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
}

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  const std::string shown = request.display_url.value_or(request.url);
  auto fail = [&](const std::string& detail) {
    return base::Fail(fmt::format("{} \"{}\": {}", MethodWord(request.method), shown, detail));
  };
  CURL* c = impl_->curl;
  if (c == nullptr) return fail("cannot create HTTP client");
  // Keeps the live connections of earlier requests, drops their options.
  curl_easy_reset(c);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  // Only the caller's headers: no "Expect: 100-continue" round trip and no default Accept.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!impl_->options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, impl_->options.ca_file.c_str());
  curl_slist* connect_to = nullptr;
  for (const auto& entry : impl_->options.connect_to)
    connect_to = curl_slist_append(connect_to, entry.c_str());
  if (connect_to != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(sink.body)};
  }

  long os_errno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  char* ip = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
  HostPort hp = SplitUrl(request.url);
  std::string address = fmt::format("{}:{}", (ip != nullptr && *ip != '\0') ? ip : hp.host, hp.port);
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail(fmt::format("dial tcp: lookup {}: no such host", hp.host));
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ETIMEDOUT) return fail(fmt::format("dial tcp {}: i/o timeout", address));
      if (os_errno != 0) return fail(fmt::format("dial tcp {}: connect: {}", address, ErrnoText(os_errno)));
      return fail(fmt::format("dial tcp {}: connect: {}", address, detail));
    case CURLE_OPERATION_TIMEDOUT:
      if (connect_time == 0) return fail(fmt::format("dial tcp {}: i/o timeout", address));
      return fail(
          fmt::format("request timeout: no complete reply within {}", base::FormatDuration(impl_->timeout)));
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(fmt::format("tls: failed to verify certificate: {}", detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return fail(fmt::format("tls: handshake failed: {}", detail));
    case CURLE_GOT_NOTHING:
      return fail("EOF");
    case CURLE_WRITE_ERROR:
      if (sink.too_large) return fail(fmt::format("reply body larger than {} bytes", kMaxReplyBytes));
      return fail(detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return fail(fmt::format("read tcp {}: {}", address, ErrnoText(os_errno)));
      return fail(detail);
    default:
      return fail(detail);
  }
}

}  // namespace corvane::auth
