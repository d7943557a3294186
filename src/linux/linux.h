#pragma once
// The machine's package manager and the installation of the agent's signed package.
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "linux/settings.h"

namespace ks::linux {

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  // Downloads the agent's package and its detached signature, verifies the package against the
  // publisher's keys and installs exactly the verified file. Temporary files are removed on
  // every path.
  virtual errors::Status InstallSSMAgent() const = 0;
};

// Debian packages, installed with dpkg.
class debManager final : public PackageManager {
 public:
  explicit debManager(Settings s = {}) : s_(std::move(s)) {}
  errors::Status InstallSSMAgent() const override;

 private:
  Settings s_;
};

// RPM packages, installed with rpm from the verified local file.
class rpmManager final : public PackageManager {
 public:
  explicit rpmManager(Settings s = {}) : s_(std::move(s)) {}
  errors::Status InstallSSMAgent() const override;

 private:
  Settings s_;
};

enum class PackageFamily { Unknown, Deb, Rpm };
// The family an os-release file's text names: "ubuntu" or "debian" anywhere (any letter case)
// is Debian; else "centos", "red hat", "redhat", "fedora", "rhel", "sles" or "amazon" is RPM.
PackageFamily FamilyOfOsRelease(std::string_view text);

// The manager for this machine's distribution: from the os-release file (Debian family first,
// then the RPM family), else whichever of dpkg and rpm is on PATH; null when none fits. An
// os-release file larger than osReleaseLimit is an error naming the file and the limit.
errors::Result<std::unique_ptr<PackageManager>> GetPackageManager(const Settings& s = {});

// The public keys of an OpenPGP key file as a binary keyring: the file holds ASCII-armoured
// public key blocks (each decoded) or a binary keyring. Anything else is refused.
errors::Result<std::string> ReadPublicKeyFile(const std::string& path);

// Checks with gpgv that `sigPath` is a good detached signature of `pkgPath` by a key of
// `keyring` (binary OpenPGP keyring) that is valid now. Refuses an empty keyring, a bad
// signature, a signature by an unknown, expired or revoked key, and an expired signature.
errors::Status VerifySignature(const std::string& pkgPath, const std::string& sigPath, std::string_view keyring);

}  // namespace ks::linux
