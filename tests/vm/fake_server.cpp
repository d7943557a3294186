/*
 * Answers HTTP requests over plain sockets and loads fixture files. For each connection, handle
 * reads and parses one request, records it under the mutex, asks the handler for a reply, writes
 * it and closes the connection. The accessors copy the record under the same mutex, so a test can
 * read it while the server runs.
 */
#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "support/fs.h"

namespace ks::vm::test {

namespace {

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

// Reads and drops what the client sends until it closes the connection (at most 10 s).
void drainUntilClosed(int fd) {
  char buf[4096];
  // Each round counts as 50 ms even when poll returns early, so a client that keeps sending uses
  // up the 200 rounds sooner than 10 s.
  for (int waited = 0; waited < 10000; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0) return;
    // Zero from recv means the client closed and a negative value means an error; both end the
    // wait.
    if (r > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace

// server_ is the last member to be initialised, so the handler, the mutex and the list exist
// before a connection can reach handle.
FakeServer::FakeServer(Handler handler, std::string host, bool accept)
    : handler_(std::move(handler)), server_([this](int fd) { handle(fd); }, std::move(host), accept) {}

FakeServer::~FakeServer() = default;

std::string FakeServer::url() const { return fmt::format("http://{}:{}", server_.host(), server_.port()); }

int FakeServer::port() const { return server_.port(); }

std::vector<Seen> FakeServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeServer::lines() const {
  std::vector<std::string> out;
  for (const auto& s : seen()) out.push_back(s.line());
  return out;
}

void FakeServer::handle(int fd) {
  std::string raw = testsupport::readRequest(fd);
  if (raw.empty()) {
    ::close(fd);
    return;
  }
  Seen s = testsupport::parseRequest(raw);
  {
    // Recorded before the reply is sent, so a client that has its answer will find its request in
    // seen(). The lock ends before the handler runs.
    std::lock_guard lock(mu_);
    seen_.push_back(s);
  }
  Reply r = handler_(s);
  if (r.mode == Reply::Mode::Stall) {
    drainUntilClosed(fd);  // never answered: the client gives up
    ::close(fd);
    return;
  }
  // For Truncate, a body of 7 bytes is announced as 107, so the client is still waiting for 100
  // bytes when the connection closes.
  size_t announced = r.body.size() + (r.mode == Reply::Mode::Truncate ? 100 : 0);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nConnection: close\r\n", r.status,
                                reason(r.status));
  // A 204 reply has no body in HTTP, so both the length and the body are left out.
  if (r.status != 204) out += fmt::format("Content-Length: {}\r\n", announced);
  out += "\r\n";
  if (r.status != 204) out += r.body;
  testsupport::sendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

FakeServer::Handler Routes(std::map<std::string, Reply> routes) {
  return [routes = std::move(routes)](const Seen& s) {
    // The match is exact, query string included.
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
