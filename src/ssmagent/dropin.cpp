// The agent's proxy drop-in: its content, and writing it in place of the old one.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "helpers/file.h"
#include "http/http.h"
#include "log/log.h"
#include "ssmagent/ssmagent.h"

namespace ks::ssmagent {

namespace {

// Creates `dir` and its missing parents with `mode`; an existing directory is accepted unchanged.
errors::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::Sys("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = dir.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = mkdirAll(dir.substr(0, slash), mode); !parent) return parent;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errors::Sys("mkdir", dir, e));
  }
  return {};
}

// Whether any setting carries a password in its user information.
bool holdsPassword(const ProxyConfig& proxy) {
  for (const std::string* v : {&proxy.HTTPProxy, &proxy.HTTPSProxy, &proxy.NoProxy}) {
    if (maskProxyPassword(*v) != *v) return true;
  }
  return false;
}

}  // namespace

std::string systemdQuote(std::string_view value) {
  // systemd first expands "%" specifiers in the whole Environment= value, then removes the
  // double quotes and undoes C-style escapes inside them. A control character is written as an
  // escape too, so that no value can end its line (the run refuses such values before it
  // changes anything; this keeps the file well-formed whoever calls).
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
        else out += ch;
    }
  }
  return out;
}

std::string dropInContent(const ProxyConfig& proxy) {
  auto line = [](std::string_view name, const std::string& value) {
    return value.empty() ? std::string("\n") : fmt::format("Environment=\"{}={}\"\n", name, systemdQuote(value));
  };
  return "[Service]\n" + line("http_proxy", proxy.HTTPProxy) + line("https_proxy", proxy.HTTPSProxy) +
         line("no_proxy", proxy.NoProxy);
}

std::string maskProxyPassword(std::string_view value) { return http::MaskProxyPassword(value); }

namespace {

// Makes `dir` (0750) and writes `content` to `file` (0640) in place of what was there, with the
// errors named as the agent's drop-in's are.
errors::Status writeDropIn(const std::string& dir, const std::string& file, const std::string& content, bool secret) {
  auto dirError = [&](const errors::Err& err) {
    return std::unexpected(errors::WithContext(err, "creating ssm agent systemd configuration directory",
                                               errors::Fields{{"directory", dir}}));
  };
  if (auto made = mkdirAll(dir, 0750); !made) return dirError(made.error());

  // A password is kept from other users even where the existing file or folder let them in:
  // both are narrowed to what a new one gets (a narrower mode stays).
  if (secret) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777 & ~0750) != 0 &&
        ::chmod(dir.c_str(), st.st_mode & 0750) != 0) {
      return dirError(errors::Sys("chmod", dir, errno));
    }
  }

  auto written = helpers::WriteFileAtomic(file, content, 0640, secret ? 0640 : 07777);
  if (!written && written.error().step == helpers::AtomicWriteError::create) {
    return std::unexpected(errors::WithContext(written.error().err, "opening ssm agent systemd configuration file",
                                               errors::Fields{{"filename", file}}));
  }
  if (!written) {
    return std::unexpected(errors::WithContext(written.error().err, "executing systemd configuration template"));
  }
  return {};
}

}  // namespace

errors::Status configureProxy(const ProxyConfig& proxy, const Options& opts, bool agentIsSnap) {
  const bool secret = holdsPassword(proxy);
  const std::string content = dropInContent(proxy);
  std::vector<std::string> files{opts.dropInFile};
  if (auto ok = writeDropIn(opts.dropInDir, opts.dropInFile, content, secret); !ok) return ok;
  // snapd runs a snap agent's daemon under a unit of its own, which reads only its own drop-ins.
  if (agentIsSnap) {
    if (auto ok = writeDropIn(opts.snapDropInDir, opts.snapDropInFile, content, secret); !ok) return ok;
    files.push_back(opts.snapDropInFile);
  }

  helpers::Cmd reload = helpers::Command("systemctl", {"daemon-reload"});
  reload.Debug(true);
  if (auto ok = reload.Run(); !ok) {
    return std::unexpected(errors::WithContext(ok.error(), "reloading systemctl service config"));
  }

  log::Json shown = log::Json::object();
  shown["HTTPProxy"] = maskProxyPassword(proxy.HTTPProxy);
  shown["HTTPSProxy"] = maskProxyPassword(proxy.HTTPSProxy);
  shown["NoProxy"] = maskProxyPassword(proxy.NoProxy);
  for (const auto& file : files) {
    log::Debug("proxy set successfully in systemd config", {{"filename", file}, {"proxy_config", shown}});
  }
  return {};
}

}  // namespace ks::ssmagent
