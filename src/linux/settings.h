#pragma once
// Where the agent's packages come from and how the machine's distribution is recognised.
// The shipped program always uses these defaults; tests point the members elsewhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace ks::linux {

// The agent publisher's public download location: scheme and host, no path, no trailing "/".
inline constexpr std::string_view pkgBaseUrl = "https://ec2-downloads-windows.s3.amazonaws.com";
// The agent's packages are published per architecture; the folder is the one for the machine this
// program was built for (a program built for another architecture does not start here at all).
#if defined(__x86_64__)
inline constexpr std::string_view pkgArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view pkgArch = "arm64";
#else
#error "the agent's packages are published for x86-64 (amd64) and arm64 only"
#endif
inline constexpr std::string_view osReleaseFile = "/etc/os-release";
// Real os-release files hold well under 1 KiB.
inline constexpr std::size_t osReleaseLimit = 64 * 1024;
// The detached OpenPGP signature of a package lies at the package's address with this suffix.
inline constexpr std::string_view signatureSuffix = ".sig";

std::string pkgDebUrl();  // pkgBaseUrl + "/SSMAgent/latest/debian_" + pkgArch + "/amazon-ssm-agent.deb"
std::string pkgRpmUrl();  // pkgBaseUrl + "/SSMAgent/latest/linux_" + pkgArch + "/amazon-ssm-agent.rpm"

// The publisher's signing keys built into this program as a binary OpenPGP keyring; empty when
// the build was given no keys, in which case no package is ever installed.
std::string_view EmbeddedKeyring();
// The key file the build was given, relative to the source tree when it lies there (for the
// error of a build without keys).
std::string_view EmbeddedKeyringSource();

// Names a file with further public keys (ASCII-armoured or binary) that agent packages may be
// signed with, besides the built-in ones: how an installed release keeps verifying packages after
// the publisher rotates its key.
inline constexpr std::string_view extraKeysEnv = "KS_AGENT_SIGNING_KEY_FILE";
std::string ExtraKeysFileFromEnvironment();

struct Settings {
  std::string osRelease{osReleaseFile};
  std::string debURL = pkgDebUrl();
  std::string rpmURL = pkgRpmUrl();
  std::string keyring{EmbeddedKeyring()};
  std::string extraKeysFile = ExtraKeysFileFromEnvironment();  // empty: none
};

}  // namespace ks::linux
