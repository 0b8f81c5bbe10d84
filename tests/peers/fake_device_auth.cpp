#include "peers/fake_device_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"

namespace corvane::testing {

namespace {

std::string B64Url(const std::string& data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : data) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(kAlphabet[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

void RunOpenssl(const std::vector<std::string>& args, const std::string& dir) {
  ProcessOptions o;
  o.argv = {"/usr/bin/openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"PATH", "/usr/bin:/bin"}, {"RANDFILE", dir + "/.rnd"}};
  o.cwd = dir;
  auto r = RunProcess(o);
  if (r.status != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

}  // namespace

DeviceAuthCertificates MakeDeviceAuthCertificates(const std::string& dir, const std::string& dns_name) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  RunOpenssl(with({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                     "/CN=corvane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
             dir);
  RunOpenssl(with({"req"}, {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + dns_name}), dir);
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=DNS:" << dns_name << ",IP:127.0.0.1\n"
        << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  RunOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
             dir);
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

std::string MakeJwt(const nlohmann::json& claims) {
  return B64Url(R"({"alg":"none","typ":"JWT"})") + "." + B64Url(claims.dump()) + ".sig";
}

FakeDeviceAuth::FakeDeviceAuth(const std::string& tls_cert, const std::string& tls_key) {
  ProcessOptions o;
  o.argv = {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/peers/fake_device_auth.py"};
  if (!tls_cert.empty()) {
    o.argv.insert(o.argv.end(), {"--tls-cert", tls_cert, "--tls-key", tls_key});
  }
  o.env = {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  process_ = std::make_unique<Process>(o);
  if (!process_->WaitForOutput("READY ", std::chrono::seconds(20))) {
    throw std::runtime_error("fake device-code server did not start: " + process_->Err());
  }
  std::istringstream in(process_->Out().substr(process_->Out().find("READY ") + 6));
  in >> port_ >> control_port_;
  if (port_ <= 0 || control_port_ <= 0) throw std::runtime_error("fake device-code server: bad READY line");
}

FakeDeviceAuth::~FakeDeviceAuth() = default;

std::string FakeDeviceAuth::Control(const std::string& method, const std::string& path,
                                    const std::string& body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the fake server's control port");
  }
  std::string req = method + " " + path +
                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto split = resp.find("\r\n\r\n");
  if (split == std::string::npos || resp.compare(0, 12, "HTTP/1.0 200") != 0) {
    throw std::runtime_error("fake server control call failed: " + resp.substr(0, 200));
  }
  return resp.substr(split + 4);
}

void FakeDeviceAuth::Script(const nlohmann::json& routes) { Control("POST", "/script", routes.dump()); }

void FakeDeviceAuth::Rotation(const std::vector<std::string>& valid, int expires_in) {
  Control("POST", "/rotation", nlohmann::json{{"valid", valid}, {"expires_in", expires_in}}.dump());
}

void FakeDeviceAuth::Reset() { Control("POST", "/reset", "{}"); }

nlohmann::json FakeDeviceAuth::Requests() const {
  return nlohmann::json::parse(Control("GET", "/requests", ""));
}

std::vector<nlohmann::json> FakeDeviceAuth::RequestsTo(const std::string& method,
                                                       const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : Requests()) {
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  }
  return out;
}

bool FakeDeviceAuth::AwaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Requests().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string FakeDeviceAuth::Header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    std::string k = h[0];
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return h[1];
    }
  }
  return "";
}

}  // namespace corvane::testing
