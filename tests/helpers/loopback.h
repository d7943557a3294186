/*
 * Answers GET requests from a table of replies, with httplib listening on a separate thread. The
 * constructor returns only once the server runs, so a test can then fill the table with Serve()
 * and fetch from URL(). The handler reads the table without a lock, which is why it must be
 * complete before requests arrive.
 */
#pragma once
// A loopback HTTP server for tests: fixed replies by path, on a free port.
#include <httplib.h>

#include <map>
#include <string>
#include <thread>

namespace ks::testutil {

class LoopbackServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  LoopbackServer() {
    server_.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection keeps stop() waiting
    // Binding before the thread starts means the port is already known when URL() is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // Stopping first makes the listening call return; otherwise the join would wait forever.
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Set before the first request.
  void Serve(const std::string& path, std::string body, int status = 200) { replies_[path] = {status, std::move(body)}; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::map<std::string, Reply> replies_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ks::testutil
