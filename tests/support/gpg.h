#pragma once
// A throwaway OpenPGP signing key, made with the gpg program.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fs.h"

namespace ks::testsupport {

// The key lives in a GnuPG home of its own; the home's gpg-agent is stopped when the key goes
// away.
class SigningKey {
 public:
  // `fakedTime`: seconds since the epoch that gpg takes as "now" while making the key and its
  // signatures (0: the real time); `expire` as gpg's quick-gen-key takes it ("never", "1y").
  explicit SigningKey(long long fakedTime = 0, const std::string& expire = "never") : fakedTime_(fakedTime) {
    ::chmod(home_.path().c_str(), 0700);
    run("--quick-gen-key 'Package Signer <signer@example.com>' ed25519 sign " + expire);
    run("--export --output '" + home_ / "keyring.gpg" + "'");
    keyring_ = ReadFile(home_ / "keyring.gpg");
  }
  ~SigningKey() {
    std::string cmd = "PATH=/usr/bin:/bin gpgconf --homedir '" + home_.path() + "' --kill gpg-agent >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      // nothing else to stop
    }
  }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public key as a binary keyring.
  const std::string& Keyring() const { return keyring_; }
  // The public key ASCII-armoured, as a publisher hands it out.
  std::string Armored() {
    std::filesystem::remove(home_ / "key.asc");
    run("--armor --export --output '" + home_ / "key.asc" + "'");
    return ReadFile(home_ / "key.asc");
  }
  // The detached binary signature of `data`.
  std::string Sign(const std::string& data) {
    WriteFile(home_ / "data", data);
    std::filesystem::remove(home_ / "data.sig");
    run("--detach-sign --output '" + home_ / "data.sig" + "' '" + home_ / "data" + "'");
    return ReadFile(home_ / "data.sig");
  }
  bool ok() const { return ok_; }

 private:
  void run(const std::string& args) {
    std::string cmd = "PATH=/usr/bin:/bin gpg --batch --quiet --pinentry-mode loopback --passphrase '' --homedir '" +
                      home_.path() + "'";
    if (fakedTime_ != 0) cmd += " --faked-system-time " + std::to_string(fakedTime_);
    cmd += " " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ok_ = false;
  }
  TempDir home_;
  long long fakedTime_;
  std::string keyring_;
  bool ok_ = true;
};

}  // namespace ks::testsupport
