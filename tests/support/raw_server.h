#pragma once
// The part of the loopback server kit (see servers.h) that needs no HTTP library: RawServer,
// RecordingServer, and reading, parsing and answering requests by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ks::testsupport {

// Waits until `ready` holds or `limit` passed.
inline bool waitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads one HTTP request (head and a Content-Length body) from `fd`; "" on EOF or error.
inline std::string readRequest(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    data.append(buf, static_cast<size_t>(n));
  }
  size_t want = 0;
  std::string head = data.substr(0, headEnd);
  std::string lowerHead = head;
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto p = lowerHead.find("\r\ncontent-length:"); p != std::string::npos)
    want = std::stoul(head.substr(p + 17));
  while (data.size() < headEnd + 4 + want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

inline void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Closes `fd` so that the peer sees a connection reset (RST instead of FIN).
inline void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

class RawServer {
 public:
  // `handler` gets each accepted connection and owns it (closes it). Connections are served one
  // at a time, in the server's thread. The server listens on `host` (an IPv4 loopback address);
  // with `accept` false it only listens: connections complete in the kernel's backlog and are
  // never read or answered.
  explicit RawServer(std::function<void(int fd)> handler, std::string host = "127.0.0.1", bool accept = true)
      : handler_(std::move(handler)), host_(std::move(host)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 64) != 0)
      throw std::runtime_error("cannot listen on " + host_);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (accept) thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    char c = 'x';
    (void)!::write(stop_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string URL(const std::string& path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        handler_(fd);
      }
    }
  }

  std::function<void(int)> handler_;
  std::string host_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Keeps every request (head and body, as read) and answers each with `answer`, then closes the
// connection.
struct RecordingServer {
  explicit RecordingServer(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
      : reply(std::move(answer)) {}

  std::vector<std::string> got() {
    std::lock_guard g(mu);
    return requests;
  }

  std::mutex mu;
  std::vector<std::string> requests;
  std::string reply;  // may be changed before the first request
  RawServer server{[this](int fd) {
    std::string req = readRequest(fd);
    std::string r;
    {
      std::lock_guard g(mu);
      requests.push_back(req);
      r = reply;
    }
    sendAll(fd, r);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }};
};

// A request as readRequest gives it, taken apart: request line, headers in order, body.
struct ParsedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query, or an absolute URL for a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};

  // The value of header `name` (any letter case), or nullopt when it was not sent.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](std::string_view v) {
      std::string out(v);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
  std::string line() const { return method + " " + target; }
};

inline ParsedRequest parseRequest(const std::string& raw) {
  ParsedRequest r;
  size_t headEnd = raw.find("\r\n\r\n");
  std::string_view head(raw.data(), headEnd == std::string::npos ? raw.size() : headEnd);
  size_t eol = head.find("\r\n");
  std::string_view requestLine = head.substr(0, eol);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  r.method = std::string(requestLine.substr(0, sp1));
  if (sp1 != std::string_view::npos) r.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (headEnd != std::string::npos) r.body = raw.substr(headEnd + 4);
  return r;
}

// A port on loopback on which nothing listens (bound, then closed).
inline int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

}  // namespace ks::testsupport
