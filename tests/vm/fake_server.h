#pragma once
// Loopback stand-ins for the metadata services, and the fixtures they serve.
//
// FakeServer is a bare HTTP/1.1 server on one loopback address (a RawServer of the test kit in
// support/servers.h) that records every request as it arrived on the wire (request line, headers
// in order, body) and answers each from a handler. It serves one connection at a time and closes
// each after its reply, which suits a client that shares nothing between requests.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_server.h"

namespace ks::vm::test {

using Seen = testsupport::ParsedRequest;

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
  int port() const;
  std::vector<Seen> seen() const;
  std::vector<std::string> lines() const;  // "METHOD target" of every request, in order

 private:
  void handle(int fd);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  testsupport::RawServer server_;  // last: stops before the rest goes away
};

// Routes "METHOD target" to a reply; anything else is answered 404.
FakeServer::Handler Routes(std::map<std::string, Reply> routes);

// The bytes of tests/fixtures/imds/<name>.
std::string Fixture(const std::string& name);

}  // namespace ks::vm::test
