#pragma once
// Loopback stand-ins for the metadata services, and the fixtures they serve.
//
// FakeServer is a bare HTTP/1.1 server on one loopback address that records every request as it
// arrived on the wire (request line, headers in order, body) and answers each from a handler.
// It serves one connection at a time and closes each after its reply, which suits a client that
// shares nothing between requests.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ks::vm::test {

struct Seen {
  std::string method;
  std::string target;  // as on the request line: path and query, or an absolute URL for a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};

  // The value of header `name` (any letter case), or nullopt when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
  std::string line() const { return method + " " + target; }
};

struct Reply {
  enum class Mode { Normal, Stall, Truncate };
  int status = 200;
  std::string body{};
  Mode mode = Mode::Normal;  // Stall: never answer; Truncate: announce more body than is sent
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  // Listens on `host` at a free port. With `accept` false the socket only listens: connections
  // complete in the kernel's backlog and are never read or answered.
  explicit FakeServer(Handler handler, std::string host = "127.0.0.1", bool accept = true);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;  // "http://host:port"
  int port() const { return port_; }
  std::vector<Seen> seen() const;
  std::vector<std::string> lines() const;  // "METHOD target" of every request, in order

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  std::string host_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Routes "METHOD target" to a reply; anything else is answered 404.
FakeServer::Handler Routes(std::map<std::string, Reply> routes);

// The bytes of tests/fixtures/imds/<name>.
std::string Fixture(const std::string& name);

}  // namespace ks::vm::test
