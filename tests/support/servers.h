#pragma once
// The one kit of loopback servers for the tests of the network code.
//
//  - HTTPServer: a cpp-httplib server on 127.0.0.1 and a free port, serving in its own thread.
//  - StaticServer: an HTTPServer answering GET with fixed bodies by path, 404 for the rest.
//  - RawServer: a plain TCP server on a loopback address that hands every accepted connection to
//    a function, for replies no HTTP library would give (connection resets, bodies cut short,
//    garbage, slow answers, a proxy); or one that only listens and never accepts.
//  - RecordingServer: a RawServer that keeps every request as it came over the wire and answers
//    each with the same raw reply.
//  - ParsedRequest / parseRequest: a request as read by readRequest, taken apart.
// (tests/vm/fake_server.h builds the metadata services' stand-in on RawServer.)
#include <httplib.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/raw_server.h"

namespace ks::testsupport {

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

}  // namespace ks::testsupport
