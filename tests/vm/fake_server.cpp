#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "support/fs.h"

namespace ks::vm::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads from `fd` until `pred(buffer)` holds, EOF, or the server stops. False on EOF/stop.
template <class Pred>
bool readUntil(int fd, std::string& buf, const std::atomic<bool>& stop, Pred pred) {
  while (!pred(buf)) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (stop) return false;
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> Seen::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(std::string(name))) return v;
  }
  return std::nullopt;
}

FakeServer::FakeServer(Handler handler, std::string host, bool accept)
    : handler_(std::move(handler)), host_(std::move(host)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind/listen " + host_);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (accept) thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::string FakeServer::url() const { return fmt::format("http://{}:{}", host_, port_); }

std::vector<Seen> FakeServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeServer::lines() const {
  std::vector<std::string> out;
  for (const auto& s : seen()) out.push_back(s.line());
  return out;
}

void FakeServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeServer::handle(int fd) {
  std::string buf;
  if (!readUntil(fd, buf, stop_, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return;
  }
  size_t headEnd = buf.find("\r\n\r\n");
  std::istringstream head(buf.substr(0, headEnd));
  Seen s;
  std::string requestLine;
  std::getline(head, requestLine);
  if (!requestLine.empty() && requestLine.back() == '\r') requestLine.pop_back();
  std::istringstream rl(requestLine);
  rl >> s.method >> s.target;
  size_t contentLength = 0;
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (lower(name) == "content-length") contentLength = std::stoul(value);
    s.headers.emplace_back(std::move(name), std::move(value));
  }
  std::string body = buf.substr(headEnd + 4);
  readUntil(fd, body, stop_, [&](const std::string& b) { return b.size() >= contentLength; });
  s.body = body;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }

  Reply r = handler_(s);
  if (r.mode == Reply::Mode::Stall) {
    std::string ignored;
    readUntil(fd, ignored, stop_, [](const std::string&) { return false; });  // until the client gives up
    return;
  }
  size_t announced = r.body.size() + (r.mode == Reply::Mode::Truncate ? 100 : 0);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nConnection: close\r\n", r.status,
                                reason(r.status));
  if (r.status != 204) out += fmt::format("Content-Length: {}\r\n", announced);
  out += "\r\n";
  if (r.status != 204) out += r.body;
  for (size_t off = 0; off < out.size();) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

FakeServer::Handler Routes(std::map<std::string, Reply> routes) {
  return [routes = std::move(routes)](const Seen& s) {
    auto it = routes.find(s.line());
    return it != routes.end() ? it->second : Reply{.status = 404, .body = "Not Found"};
  };
}

std::string Fixture(const std::string& name) {
  std::string path = std::string(KS_FIXTURES_DIR) + "/imds/" + name;
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("missing fixture " + name);
  return testsupport::ReadFile(path);
}

}  // namespace ks::vm::test
