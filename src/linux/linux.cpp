// Package managers and the signature check that guards every agent installation.
#include "linux/linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "helpers/helpers.h"
#include "log/log.h"

namespace ks::linux {

std::string pkgDebUrl() { return fmt::format("{}/SSMAgent/latest/debian_{}/amazon-ssm-agent.deb", pkgBaseUrl, pkgArch); }
std::string pkgRpmUrl() { return fmt::format("{}/SSMAgent/latest/linux_{}/amazon-ssm-agent.rpm", pkgBaseUrl, pkgArch); }

namespace {

// Calls a remove function when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(helpers::RemoveFunc f) : f_(std::move(f)) {}
  ~RemoveOnExit() {
    if (f_) f_();
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  helpers::RemoveFunc f_;
};

// A private directory (0700) for gpgv's home and keyring, removed with its content.
class PrivateDir {
 public:
  static errors::Result<std::unique_ptr<PrivateDir>> Make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = fmt::format("{}/ks-gpgv-XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errors::Sys("mkdtemp", tmpl, errno));
    return std::unique_ptr<PrivateDir>(new PrivateDir(tmpl));
  }
  ~PrivateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

errors::Status writeNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errors::Sys("open", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(errors::Sys("write", path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(errors::Sys("close", path, errno));
  return {};
}

// The keywords of gpgv's status lines ("[GNUPG:] KEYWORD args...").
std::vector<std::string> statusKeywords(const std::string& status) {
  std::vector<std::string> words;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view prefix = "[GNUPG:] ";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string rest = line.substr(prefix.size());
    words.push_back(rest.substr(0, rest.find(' ')));
  }
  return words;
}

// Downloads `url` and its signature, verifies, and runs `program` -i on the verified file.
// `downloaded` is told the package's temporary path before the check.
errors::Status installVerified(const Settings& s, const std::string& url, const std::string& program,
                               const std::function<void(const std::string&)>& downloaded) {
  if (s.keyring.empty()) {
    return std::unexpected(errors::New(
        "No agent signing keys are built into this installer, so the agent package cannot be verified; "
        "refusing to install it",
        errors::Fields{{"key_file", std::string(EmbeddedKeyringSource())}}));
  }

  helpers::Download pkg = helpers::DownloadTemp(url);
  RemoveOnExit removePkg(pkg.remove);
  if (pkg.err) return std::unexpected(pkg.err);
  if (downloaded) downloaded(pkg.path);

  std::string sigURL = url + std::string(signatureSuffix);
  helpers::Download sig = helpers::DownloadTemp(sigURL);
  RemoveOnExit removeSig(sig.remove);
  if (sig.err) {
    return std::unexpected(
        errors::WithContext(sig.err, "downloading the agent package's signature", errors::Fields{{"url", sigURL}}));
  }

  if (auto ok = VerifySignature(pkg.path, sig.path, s.keyring); !ok) {
    return std::unexpected(
        errors::WithContext(ok.error(), "refusing to install the agent package", errors::Fields{{"url", url}}));
  }

  helpers::Cmd c = helpers::Command(program, {"-i", pkg.path});
  c.Debug(true);
  return c.Run();
}

}  // namespace

errors::Status VerifySignature(const std::string& pkgPath, const std::string& sigPath, std::string_view keyring) {
  if (keyring.empty()) {
    return std::unexpected(errors::New("no signing keys to verify the agent package against"));
  }
  auto dir = PrivateDir::Make();
  if (!dir) return std::unexpected(errors::WithContext(dir.error(), "preparing the signature check"));
  std::string keyringPath = (*dir)->path() + "/agent-signing-keys.gpg";
  if (auto w = writeNewFile(keyringPath, keyring); !w) {
    return std::unexpected(errors::WithContext(w.error(), "preparing the signature check"));
  }

  // gpgv reads keys only from --keyring (its default keyring is not consulted once one is
  // given), and --homedir keeps it away from the invoking user's GnuPG home.
  helpers::Cmd c = helpers::Command("gpgv", {"--homedir", (*dir)->path(), "--keyring", keyringPath, "--status-fd",
                                             "1", "--", sigPath, pkgPath});
  c.Debug(true);
  c.QuietErr(true);
  auto [status, err] = c.Output();
  if (err && errors::As<helpers::ExitError>(err) == nullptr) {
    return std::unexpected(errors::WithContext(err, "running gpgv to verify the agent package"));
  }

  auto words = statusKeywords(status);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  // gpgv itself exits 0 for a good signature by a key that has since expired (status EXPKEYSIG):
  // a package for "latest" is always signed with the current key, so such a signature means a
  // stale or forged package, and it is refused like any other failure.
  std::string reason;
  if (has("EXPKEYSIG")) reason = "it is signed by a key that has expired";
  else if (has("REVKEYSIG")) reason = "it is signed by a key that has been revoked";
  else if (has("EXPSIG")) reason = "its signature has expired";
  else if (has("BADSIG")) reason = "the signature does not match the package (corrupt or tampered download)";
  else if (has("NO_PUBKEY") || has("ERRSIG")) reason = "it is not signed by a key of the agent publisher";
  else if (has("NODATA")) reason = "the signature file holds no OpenPGP signature";
  else if (err) reason = "gpgv: " + errors::Text(err);
  else if (!has("GOODSIG") || !has("VALIDSIG")) reason = "gpgv reported no good signature";
  if (reason.empty()) return {};

  return std::unexpected(errors::New(fmt::format("signature verification failed: {}", reason),
                                     errors::Fields{{"package", pkgPath}, {"signature", sigPath}, {"gpgv_status", status}}));
}

errors::Status debManager::InstallSSMAgent() const {
  return installVerified(s_, s_.debURL, "dpkg", [](const std::string& path) {
    log::Debug(fmt::format("Installing DEB package {} ...", path));
  });
}

errors::Status rpmManager::InstallSSMAgent() const {
  log::Debug(fmt::format("Installing RPM package from {}", s_.rpmURL));
  return installVerified(s_, s_.rpmURL, "rpm", nullptr);
}

std::unique_ptr<PackageManager> GetPackageManager(const Settings& s) {
  // The distribution patterns "(?i).*ubuntu|debian.*" and
  // "(?i).*centos|red ?hat|fedora|rhel|sles|amazon.*" without their leading and trailing ".*":
  // those never change whether a match is found, and the standard library's backtracking
  // matcher recurses once per character they consume, so a long line would overflow the stack.
  static const std::regex patternDEB("ubuntu|debian", std::regex::icase);
  static const std::regex patternRPM("centos|red ?hat|fedora|rhel|sles|amazon", std::regex::icase);

  std::ifstream in(s.osRelease, std::ios::binary);
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.bad()) {
      const std::string text = content.str();
      if (std::regex_search(text, patternDEB)) return std::make_unique<debManager>(s);
      if (std::regex_search(text, patternRPM)) return std::make_unique<rpmManager>(s);
    }
  }
  if (helpers::LookPath("dpkg")) return std::make_unique<debManager>(s);
  if (helpers::LookPath("rpm")) return std::make_unique<rpmManager>(s);
  return nullptr;
}

}  // namespace ks::linux
