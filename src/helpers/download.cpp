// DownloadTemp: an HTTP(S) resource streamed into a new private temporary file.
#include <fmt/format.h>

#include "helpers/file.h"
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

errors::Result<TempFile> DownloadTemp(const std::string& url, const std::string& dir) {
  auto [base, ext] = splitFilename(url);
  auto file = TempFile::Create(dir, base + "-", ext);
  if (!file) return std::unexpected(file.error());
  file->LogRemoval(true);

  log::Debug(fmt::format("Downloading {} to temporary file {}", url, file->path()));

  errors::Err writeErr;
  http::Request req;
  req.method = "GET";
  req.url = url;
  auto status = http::Stream(req, http::Options{}, [&](std::string_view chunk) {
    auto ok = WriteAll(file->fd(), chunk, file->path());
    if (!ok) writeErr = ok.error();
    return static_cast<bool>(ok);
  });
  // On an error the file goes with `file`; its removal is logged.
  if (writeErr) return std::unexpected(writeErr);
  if (!status) return std::unexpected(status.error());
  // An error page (a missing folder's 404, a proxy's block page, a storage service's error
  // document) is no package: it would only fail the signature check later, misleadingly.
  if (*status < 200 || *status > 299) {
    return std::unexpected(errors::New(fmt::format("downloading {}: the server answered with HTTP status {}", url, *status)));
  }
  if (auto ok = file->Close(); !ok) return std::unexpected(ok.error());
  return file;
}

}  // namespace ks::helpers
