// DownloadTemp: an HTTP(S) resource streamed into a new private temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "helpers/helpers.h"
#include "http/http.h"
#include "log/log.h"

namespace ks::helpers {

std::pair<std::string, std::string> splitFilename(std::string_view url) {
  std::string_view name = url;
  if (size_t slash = url.rfind('/'); slash != std::string_view::npos) name = url.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

namespace {

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Writes all of `data` to `fd`; errno is left set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Download DownloadTemp(const std::string& url) {
  auto [base, ext] = splitFilename(url);
  std::string dir = tempDir();

  // Created exclusively with a fresh random number until the name was not taken.
  std::random_device entropy;
  std::mt19937 rng(entropy());
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = fmt::format("{}/{}-{}{}", dir, base, rng(), ext);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    return {"", [] {}, errors::Sys("createtemp", fmt::format("{}/{}-*{}", dir, base, ext), e)};
  }

  RemoveFunc remove = [path, done = std::make_shared<bool>(false)] {
    if (*done) return;
    *done = true;
    log::Debug(fmt::format("Removing temporary file {} ...", path));
    ::unlink(path.c_str());
  };

  log::Debug(fmt::format("Downloading {} to temporary file {}", url, path));

  int writeErrno = 0;
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto status = http::Stream(req, http::Options{}, [&](std::string_view chunk) {
    if (writeAll(fd, chunk)) return true;
    writeErrno = errno;
    return false;
  });
  ::close(fd);  // a failing close changes nothing: the caller removes the file on error

  if (writeErrno != 0) return {"", remove, errors::Sys("write", path, writeErrno)};
  if (!status) return {"", remove, status.error()};
  return {path, remove, nullptr};
}

}  // namespace ks::helpers
