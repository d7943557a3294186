// Package managers and the signature check that guards every agent installation.
#include "linux/linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "helpers/env.h"
#include "helpers/file.h"
#include "helpers/helpers.h"
#include "log/log.h"

namespace ks::linux {

std::string pkgDebUrl() { return fmt::format("{}/SSMAgent/latest/debian_{}/amazon-ssm-agent.deb", pkgBaseUrl, pkgArch); }
std::string pkgRpmUrl() { return fmt::format("{}/SSMAgent/latest/linux_{}/amazon-ssm-agent.rpm", pkgBaseUrl, pkgArch); }

namespace {

errors::Status writeNewFile(const std::string& path, std::string_view data) {
  helpers::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errors::Sys("open", path, errno));
  if (auto ok = helpers::WriteAll(fd.get(), data, path); !ok) return ok;
  return fd.Close(path);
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

// Downloads `url` and its signature into a new private directory, verifies, and runs `program`
// -i on the verified file there. The directory (0700, owned by this process's user) keeps
// anyone else from replacing the package between the check and the install. `downloaded` is
// told the package's path before the check.
errors::Status installVerified(const Settings& s, const std::string& url, const std::string& program,
                               const std::function<void(const std::string&)>& downloaded) {
  if (s.keyring.empty()) {
    return std::unexpected(errors::New(
        "No agent signing keys are built into this installer, so the agent package cannot be verified; "
        "refusing to install it",
        errors::Fields{{"key_file", std::string(EmbeddedKeyringSource())}}));
  }

  auto dir = helpers::TempDir::Create(helpers::env::TempDir(), "ks-installer-");
  if (!dir) return std::unexpected(dir.error());
  auto pkg = helpers::DownloadTemp(url, dir->path());
  if (!pkg) return std::unexpected(pkg.error());
  if (downloaded) downloaded(pkg->path());

  std::string sigURL = url + std::string(signatureSuffix);
  auto sig = helpers::DownloadTemp(sigURL, dir->path());
  if (!sig) {
    return std::unexpected(
        errors::WithContext(sig.error(), "downloading the agent package's signature", errors::Fields{{"url", sigURL}}));
  }

  if (auto ok = VerifySignature(pkg->path(), sig->path(), s.keyring); !ok) {
    return std::unexpected(
        errors::WithContext(ok.error(), "refusing to install the agent package", errors::Fields{{"url", url}}));
  }

  helpers::Cmd c = helpers::Command(program, {"-i", pkg->path()});
  c.Debug(true);
  return c.Run();
}

}  // namespace

errors::Status VerifySignature(const std::string& pkgPath, const std::string& sigPath, std::string_view keyring) {
  if (keyring.empty()) {
    return std::unexpected(errors::New("no signing keys to verify the agent package against"));
  }
  auto dir = helpers::TempDir::Create(helpers::env::TempDir(), "ks-gpgv-");
  if (!dir) return std::unexpected(errors::WithContext(dir.error(), "preparing the signature check"));
  std::string keyringPath = dir->path() + "/agent-signing-keys.gpg";
  if (auto w = writeNewFile(keyringPath, keyring); !w) {
    return std::unexpected(errors::WithContext(w.error(), "preparing the signature check"));
  }

  // gpgv reads keys only from --keyring (its default keyring is not consulted once one is
  // given), and --homedir keeps it away from the invoking user's GnuPG home.
  helpers::Cmd c = helpers::Command("gpgv", {"--homedir", dir->path(), "--keyring", keyringPath, "--status-fd",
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

errors::Result<std::unique_ptr<PackageManager>> GetPackageManager(const Settings& s) {
  // The distribution patterns "(?i).*ubuntu|debian.*" and
  // "(?i).*centos|red ?hat|fedora|rhel|sles|amazon.*" without their leading and trailing ".*":
  // those never change whether a match is found, and the standard library's backtracking
  // matcher recurses once per character they consume, so a long line would overflow the stack.
  static const std::regex patternDEB("ubuntu|debian", std::regex::icase);
  static const std::regex patternRPM("centos|red ?hat|fedora|rhel|sles|amazon", std::regex::icase);

  auto text = helpers::ReadFile(s.osRelease, fmt::format("the os-release file {}", s.osRelease), osReleaseLimit);
  if (!text && !errors::As<errors::SystemError>(text.error())) return std::unexpected(text.error());
  // An unreadable or missing file leaves the choice to the search path.
  if (text) {
    if (std::regex_search(*text, patternDEB)) return std::make_unique<debManager>(s);
    if (std::regex_search(*text, patternRPM)) return std::make_unique<rpmManager>(s);
  }
  if (helpers::LookPath("dpkg")) return std::make_unique<debManager>(s);
  if (helpers::LookPath("rpm")) return std::make_unique<rpmManager>(s);
  return nullptr;
}

}  // namespace ks::linux
