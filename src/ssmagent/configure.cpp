// Installing, registering and configuring the agent, and its proxy settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "http/http.h"
#include "jsonutil/reader.h"
#include "linux/linux.h"
#include "log/log.h"
#include "ssmagent/ssmagent.h"

namespace ks::ssmagent {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // a failing close changes nothing for the caller
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

struct Setting {
  const char* flag;
  const std::string& value;
};

}  // namespace

// ---- ProxyConfig ----

void ProxyConfig::SetEnv() const {
  if (!HTTPProxy.empty()) ::setenv("HTTP_PROXY", HTTPProxy.c_str(), 1);
  if (!HTTPSProxy.empty()) ::setenv("HTTPS_PROXY", HTTPSProxy.c_str(), 1);
  if (!NoProxy.empty()) ::setenv("NO_PROXY", NoProxy.c_str(), 1);
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
static bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3fu);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

errors::Status ProxyConfig::Validate() const {
  for (const Setting& s : {Setting{"--http-proxy", HTTPProxy}, Setting{"--https-proxy", HTTPSProxy},
                           Setting{"--no-proxy", NoProxy}}) {
    // systemd ignores an Environment= assignment whose value is not UTF-8: the agent would run
    // without the proxy the operator gave.
    if (!validUTF8(s.value)) {
      return std::unexpected(errors::New(fmt::format("The value of {} is not valid UTF-8, which is not allowed", s.flag),
                                         errors::Fields{{"flag", s.flag}}));
    }
    for (unsigned char ch : s.value) {
      if (ch < 0x20 || ch == 0x7f) {
        // The value itself stays out of the error: it may hold a password.
        return std::unexpected(errors::New(
            fmt::format("The value of {} contains a line break or another control character, which is not allowed",
                        s.flag),
            errors::Fields{{"flag", s.flag}}));
      }
    }
  }
  return {};
}

// ---- the drop-in ----

std::string systemdQuote(std::string_view value) {
  // systemd first expands "%" specifiers in the whole Environment= value, then removes the
  // double quotes and undoes C-style escapes inside them.
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    switch (ch) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += ch;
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

errors::Status configureProxy(const ProxyConfig& proxy, const Options& opts) {
  // Nothing that could break out of its line reaches the unit's configuration.
  if (auto ok = proxy.Validate(); !ok) return ok;

  if (auto made = mkdirAll(opts.dropInDir, 0750); !made) {
    return std::unexpected(errors::WithContext(made.error(), "creating ssm agent systemd configuration directory",
                                               errors::Fields{{"directory", opts.dropInDir}}));
  }
  Fd fd(::open(opts.dropInFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
  if (fd.get() < 0) {
    return std::unexpected(errors::WithContext(errors::Sys("open", opts.dropInFile, errno),
                                               "opening ssm agent systemd configuration file",
                                               errors::Fields{{"filename", opts.dropInFile}}));
  }
  std::string content = dropInContent(proxy);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(errors::WithContext(errors::Sys("write", opts.dropInFile, errno),
                                                 "executing systemd configuration template"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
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
  log::Debug("proxy set successfully in systemd config", {{"filename", opts.dropInFile}, {"proxy_config", shown}});
  return {};
}

// ---- registration ----

errors::Result<std::string> getInstanceId(const Options& opts) {
  const std::string& path = opts.registrationFile;
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::string();  // not registered
    return std::unexpected(errors::WithContext(errors::Sys("open", path, errno), "reading registration file",
                                               errors::Fields{{"filename", path}}));
  }
  Fd fd(raw);
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(errors::WithContext(errors::Sys("read", path, errno), "reading registration file",
                                                 errors::Fields{{"filename", path}}));
    }
  }

  errors::Fields fields{{"filename", path}, {"registration_data", content}};
  struct registrationInfo {
    std::optional<std::string> ManagedInstanceID, Region;
  } info;
  auto readInfo = +[](jsonutil::Reader& r, registrationInfo& out) {
    r.OptText("ManagedInstanceID", out.ManagedInstanceID);
    r.OptText("Region", out.Region);
  };
  auto decoded = jsonutil::DecodeRecord(content, "registrationInfo", info, readInfo);
  if (!decoded) {
    return std::unexpected(errors::WithContext(errors::Plain(decoded.error()), "parsing registration data", fields));
  }
  if (!info.ManagedInstanceID) {
    return std::unexpected(errors::New("Missing instance ID in the SSM agent registration file", fields));
  }
  return *info.ManagedInstanceID;
}

errors::Result<std::string> registerAgent(const activation::Activation& act, const Options& opts) {
  auto cmd = getExecutableCmd();
  if (!cmd) return std::unexpected(errors::WithContext(cmd.error(), "Failed to find Amazon SSM agent executable"));
  cmd->AddArgs({"-register", "-id", act.ID, "-region", act.Region, "-code"});
  cmd->AddSecretArg(act.Code, "********");
  if (auto ok = cmd->Run(); !ok) return std::unexpected(ok.error());
  return getInstanceId(opts);
}

errors::Status install(const linux::Settings& packages) {
  log::Info("Trying to install SSM agent...");
  auto manager = linux::GetPackageManager(packages);
  if (!manager) return std::unexpected(errors::Plain("Unsupported Linux type"));
  return manager->InstallSSMAgent();
}

errors::Result<std::string> Configure(const activation::Activation& act, const ProxyConfig& proxy,
                                      const Options& opts) {
  // Refused before anything on the machine changes.
  if (auto ok = proxy.Validate(); !ok) return std::unexpected(ok.error());

  auto state = checkServiceState();
  if (!state) return std::unexpected(state.error());
  if (*state == stateNotInstalled) {
    if (auto ok = install(opts.packages); !ok) return std::unexpected(ok.error());
    state = checkServiceState();
    if (!state) return std::unexpected(state.error());
  }
  if (*state == stateRunning) {
    if (auto ok = stopService(); !ok) return std::unexpected(ok.error());
  }
  auto id = getInstanceId(opts);
  if (!id) return std::unexpected(id.error());
  if (id->empty()) {
    id = registerAgent(act, opts);
    if (!id) return std::unexpected(id.error());
  }
  if (auto ok = configureProxy(proxy, opts); !ok) return std::unexpected(ok.error());
  if (auto ok = startService(); !ok) return std::unexpected(ok.error());
  return *id;
}

}  // namespace ks::ssmagent
