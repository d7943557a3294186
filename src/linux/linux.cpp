// Package managers and the signature check that guards every agent installation.
#include "linux/linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
std::string ExtraKeysFileFromEnvironment() {
  const char* v = std::getenv(std::string(extraKeysEnv).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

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

// Base64 (RFC 4648, with padding) as in an OpenPGP armour body; nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  bool padded = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    int v = value(c);
    if (v < 0 || padded) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xffu));
    }
  }
  return out;
}

// A binary key block starts with a public-key packet (tag 6, old or new packet format).
bool startsWithPublicKey(std::string_view bin) {
  if (bin.empty()) return false;
  auto first = static_cast<unsigned char>(bin.front());
  return first == 0x98 || first == 0x99 || first == 0x9a || first == 0xc6;
}

// The keyring to verify with: the built-in keys and those of the operator's key file.
errors::Result<std::string> verificationKeyring(const Settings& s) {
  std::string keyring = s.keyring;
  if (!s.extraKeysFile.empty()) {
    auto extra = ReadPublicKeyFile(s.extraKeysFile);
    if (!extra) {
      return std::unexpected(errors::WithContext(extra.error(), fmt::format("reading the key file named by {}", extraKeysEnv),
                                                 errors::Fields{{"key_file", s.extraKeysFile}}));
    }
    keyring += *extra;
  }
  return keyring;
}

// Downloads `url` and its signature into a new private directory, verifies, and runs `program`
// -i on the verified file there. The directory (0700, owned by this process's user) keeps
// anyone else from replacing the package between the check and the install. `downloaded` is
// told the package's path before the check.
errors::Status installVerified(const Settings& s, const std::string& url, const std::string& program,
                               const std::function<void(const std::string&)>& downloaded) {
  auto keyring = verificationKeyring(s);
  if (!keyring) return std::unexpected(keyring.error());
  if (keyring->empty()) {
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

  if (auto ok = VerifySignature(pkg->path(), sig->path(), *keyring); !ok) {
    return std::unexpected(
        errors::WithContext(ok.error(), "refusing to install the agent package", errors::Fields{{"url", url}}));
  }

  helpers::Cmd c = helpers::Command(program, {"-i", pkg->path()});
  c.Debug(true);
  return c.Run();
}

}  // namespace

errors::Result<std::string> ReadPublicKeyFile(const std::string& path) {
  constexpr std::size_t maxSize = 1 << 20;  // keys are a few KiB; refuse to read a large file
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::Sys("open", path, errno));
  std::string data(maxSize + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::unexpected(errors::New(fmt::format("read {}: input/output error", path)));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > maxSize) return std::unexpected(errors::New(fmt::format("{} is larger than 1 MiB: not a key file", path)));

  constexpr std::string_view begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view end = "-----END PGP PUBLIC KEY BLOCK-----";
  if (data.find(begin) == std::string::npos) {
    if (startsWithPublicKey(data)) return data;
    return std::unexpected(errors::New(fmt::format("{} holds no OpenPGP public key", path)));
  }
  std::string keyring;
  for (std::size_t at = data.find(begin); at != std::string::npos; at = data.find(begin, at)) {
    std::size_t bodyStart = data.find('\n', at);
    std::size_t stop = data.find(end, at);
    if (bodyStart == std::string::npos || stop == std::string::npos || stop < bodyStart) {
      return std::unexpected(errors::New(fmt::format("{}: a public key block has no end line", path)));
    }
    // Armour headers ("Version: ...") end at the first empty line; the checksum line starts with "=".
    std::string_view body(data.data() + bodyStart + 1, stop - bodyStart - 1);
    std::string base64;
    bool inHeaders = body.find(':') != std::string_view::npos;
    std::istringstream lines{std::string(body)};
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (inHeaders) {
        if (line.empty()) inHeaders = false;
        continue;
      }
      if (line.starts_with("=")) break;
      base64 += line;
    }
    auto bin = decodeBase64(base64);
    if (!bin || !startsWithPublicKey(*bin)) {
      return std::unexpected(errors::New(fmt::format("{}: a public key block is not a valid OpenPGP public key", path)));
    }
    keyring += *bin;
    at = stop + end.size();
  }
  return keyring;
}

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
  if (has("EXPKEYSIG")) {
    reason = fmt::format(
        "it is signed by a key that has expired; if the publisher has since replaced its key, put its current "
        "public key in a file and name that file in {} (or use a newer ks-installer)",
        extraKeysEnv);
  }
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

PackageFamily FamilyOfOsRelease(std::string_view text) {
  // The distribution patterns "(?i).*ubuntu|debian.*" and
  // "(?i).*centos|red ?hat|fedora|rhel|sles|amazon.*" without their leading and trailing ".*":
  // those never change whether a match is found, and the standard library's backtracking
  // matcher recurses once per character they consume, so a long line would overflow the stack.
  static const std::regex patternDEB("ubuntu|debian", std::regex::icase);
  static const std::regex patternRPM("centos|red ?hat|fedora|rhel|sles|amazon", std::regex::icase);
  if (std::regex_search(text.begin(), text.end(), patternDEB)) return PackageFamily::Deb;
  if (std::regex_search(text.begin(), text.end(), patternRPM)) return PackageFamily::Rpm;
  return PackageFamily::Unknown;
}

errors::Result<std::unique_ptr<PackageManager>> GetPackageManager(const Settings& s) {
  auto text = helpers::ReadFile(s.osRelease, fmt::format("the os-release file {}", s.osRelease), osReleaseLimit);
  if (!text && !errors::As<errors::SystemError>(text.error())) return std::unexpected(text.error());
  // An unreadable or missing file leaves the choice to the search path.
  switch (text ? FamilyOfOsRelease(*text) : PackageFamily::Unknown) {
    case PackageFamily::Deb: return std::make_unique<debManager>(s);
    case PackageFamily::Rpm: return std::make_unique<rpmManager>(s);
    case PackageFamily::Unknown: break;
  }
  if (helpers::LookPath("dpkg")) return std::make_unique<debManager>(s);
  if (helpers::LookPath("rpm")) return std::make_unique<rpmManager>(s);
  return nullptr;
}

}  // namespace ks::linux
