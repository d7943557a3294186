#pragma once
// Servers on loopback for the tests of the network code.
//
//  - HTTPServer: a cpp-httplib server on 127.0.0.1 and a free port, serving in its own thread.
//  - StaticServer: an HTTPServer answering GET with fixed bodies by path, 404 for the rest.
//  - RawServer: a plain TCP server that hands every accepted connection to a function, for
//    replies no HTTP library would give (connection resets, garbage, slow answers, a proxy).
//  - RecordingServer: a RawServer that keeps every request as it came over the wire and answers
//    each with the same raw reply.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

template <class S = httplib::Server>
class BasicHTTPServer {
 public:
  template <class... Args>
  explicit BasicHTTPServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    // One request per connection, so that Stop never waits for an idle keep-alive connection.
    server_.set_keep_alive_max_count(1);
  }
  ~BasicHTTPServer() { Stop(); }

  S& server() { return server_; }
  S* operator->() { return &server_; }

  // Binds and starts serving; call after the handlers are set.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    waitFor([this] { return server_.is_running(); });
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  S server_;
  int port_ = 0;
  std::thread thread_;
};
using HTTPServer = BasicHTTPServer<httplib::Server>;

// Answers GET requests with the body set for their path, as application/octet-stream; any other
// path gets 404 with a small HTML page. Serving starts at once.
class StaticServer {
 public:
  StaticServer() {
    server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    server_.Start();
  }

  // Set before the first request for `path`.
  void Serve(const std::string& path, std::string body, int status = 200) { replies_[path] = {status, std::move(body)}; }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  std::map<std::string, Reply> replies_;
  HTTPServer server_;  // last: stops before the replies go away
};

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
  // at a time, in the server's thread.
  explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    char c = 'x';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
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
