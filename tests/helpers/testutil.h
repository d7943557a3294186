#pragma once
// Test scaffolding shared by the agent-management tests: temporary directories, environment
// overrides, fake programs on PATH, captured log lines and captured standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

namespace ks::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ks-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of fake programs put first on PATH (the rest of PATH stays, so /bin/sh and the
// tools the scripts use are found). Every fake program appends one line to a shared record:
// its name and its arguments separated by blanks.
class FakeBin {
 public:
  FakeBin() : path_("PATH", bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}
  explicit FakeBin(bool onlyFakes) : path_("PATH", onlyFakes ? bin() : bin() + ":/usr/bin:/bin") {}

  std::string bin() {
    std::filesystem::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }
  std::string recordPath() const { return dir_ / "record"; }

  // A program `name` that records its call and then runs `body` (sh).
  void Add(const std::string& name, const std::string& body = "exit 0") {
    std::string script = "#!/bin/sh\nprintf '%s' \"" + name + "\" >> '" + recordPath() +
                         "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + recordPath() +
                         "'; done\nprintf '\\n' >> '" + recordPath() + "'\n" + body + "\n";
    WriteFile(dir_ / ("bin/" + name), script, 0755);
  }

  // Makes the real program `name` (found on the original PATH) available in the fake directory.
  void Link(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      std::string real = std::string(dir) + "/" + name;
      if (::access(real.c_str(), X_OK) == 0) {
        std::filesystem::create_symlink(real, bin() + "/" + name);
        return;
      }
    }
  }

  // The recorded calls, one per line, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(recordPath()));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// Collects the log entries written while it lives, at debug level.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::SetOutput(file_);
    log::SetLevel(log::Level::Debug);
  }
  ~LogCapture() {
    log::SetOutput(stdout);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The parsed entries with message `msg`.
  std::vector<log::Json> Entries(const std::string& msg) const {
    std::vector<log::Json> out;
    for (const auto& l : Lines()) {
      auto j = log::Json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }

 private:
  std::FILE* file_;
};

// Redirects a standard stream (1 or 2) into a file while it lives.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  ~CaptureFd() { restore(); if (file_) std::fclose(file_); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the stream and gives what was written to it.
  std::string Take() {
    restore();
    std::string text;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace ks::testutil

namespace ks::testutil {

// A throwaway OpenPGP signing key in its own GnuPG home. The home's gpg-agent is stopped when
// the key goes away.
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
    std::string cmd = "PATH=/usr/bin:/bin gpg --batch --quiet --pinentry-mode loopback --passphrase '' --homedir '" + home_.path() + "'";
    if (fakedTime_ != 0) cmd += " --faked-system-time " + std::to_string(fakedTime_);
    cmd += " " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ok_ = false;
  }
  TempDir home_;
  long long fakedTime_;
  std::string keyring_;
  bool ok_ = true;
};

}  // namespace ks::testutil
