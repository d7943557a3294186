// The machine's own checks: privileges, os, init, disk.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include "helpers/file.h"
#include "linux/linux.h"
#include "preflight/preflight.h"

namespace ks::preflight {

namespace {

// The shift by 20 divides by 1048576 and drops the fraction, so 64ULL << 20 prints as "64 MiB" and
// anything below one MiB prints as "0 MiB".
std::string mib(unsigned long long bytes) { return fmt::format("{} MiB", bytes >> 20); }

}  // namespace

// Walks the text line by line and remembers both names, so their order in the file does not
// matter; a repeated key takes its last value. NAME is used when PRETTY_NAME is absent or empty,
// and a text with neither gives "", which OS shows as "this distribution".
std::string PrettyName(const std::string& osRelease) {
  std::string name, pretty;
  size_t at = 0;
  while (at < osRelease.size()) {
    size_t end = osRelease.find('\n', at);
    // A last line without a newline ends at the end of the text; the next start then lies past the
    // size and the loop stops.
    if (end == std::string::npos) end = osRelease.size();
    std::string line = osRelease.substr(at, end - at);
    at = end + 1;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      // The key has to stand at the start of the line with "=" right after it, so
      // "PRETTY_NAME=..." is not taken for NAME.
      if (!line.starts_with(std::string(key) + "=")) return std::nullopt;
      std::string v = line.substr(key.size() + 1);
      // Quotes go only as a matching pair: "Debian" in double quotes becomes Debian, while a value
      // that is one lone quote stays as it is, which the size test ensures. Escapes inside the
      // quotes are not undone.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    };
    if (auto v = value("PRETTY_NAME")) pretty = *v;
    if (auto v = value("NAME")) name = *v;
  }
  std::string out = pretty.empty() ? name : pretty;
  // shown on a terminal and in JSON: printable ASCII only
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

Check Privileges(const Options& o) {
  if (o.euid == 0) return {"privileges", Status::Pass, "running as root", ""};
  return {"privileges", Status::Fail, fmt::format("running as user id {}, not as root", o.euid),
          "run ks-installer (and this check) as root, for example with sudo"};
}

// Run calls Agent before this, because the verdict on an unsupported distribution depends on the
// facts: a warning when the agent is known to be installed, a failure when it is missing or its
// state could not be asked.
Check OS(const Options& o, const AgentFacts& agent) {
  // This read only supplies the name to show. If it fails, the name stays empty and the check goes
  // on; the error it reports is the one from GetPackageManager.
  auto text = helpers::ReadFile(o.packages.osRelease, fmt::format("the os-release file {}", o.packages.osRelease),
                                linux::osReleaseLimit);
  std::string name = text ? PrettyName(*text) : "";
  std::string shown = name.empty() ? "this distribution" : name;
  auto manager = linux::GetPackageManager(o.packages);
  // An error here differs from a null manager: null means the distribution belongs to neither
  // family, as install() in configure.cpp also treats it. A dynamic_cast of null yields null, so
  // kind then stays unset below.
  if (!manager) return {"os", Status::Fail, errors::Text(manager.error()), "make " + o.packages.osRelease + " readable"};
  const char* kind = nullptr;
  if (dynamic_cast<const linux::debManager*>(manager->get()) != nullptr) kind = "deb";
  if (dynamic_cast<const linux::rpmManager*>(manager->get()) != nullptr) kind = "rpm";
  if (kind != nullptr)
    return {"os", Status::Pass, fmt::format("{}: {} packages, {}", shown, kind, linux::pkgArch), ""};
  // The installer asks for the package manager only to install a missing agent.
  if (agent.known && !agent.missing)
    return {"os", Status::Warn,
            fmt::format("{} is neither of the Debian nor of the RPM family (Unsupported Linux type); the agent is "
                        "installed, so nothing needs installing",
                        shown),
            "none needed now; a run that has to install the agent here fails with \"Unsupported Linux type\""};
  return {"os", Status::Fail, fmt::format("Unsupported Linux type: {} is neither of the Debian nor of the RPM family", shown),
          "install the agent with the distribution's own means first; the installer then only registers it"};
}

Check Init(const Options& o, const AgentFacts& agent) {
  // Tested first, since a snap agent passes here whatever the systemd directory looks like.
  if (agent.snap) return {"init", Status::Pass, "the agent is a snap: snapd manages it", ""};
  struct stat st {};
  if (::stat(o.systemdRunDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {"init", Status::Pass, "systemd is the init system", ""};
  return {"init", Status::Fail,
          fmt::format("systemd is not running here ({} is missing): the installer starts the agent with systemctl",
                      o.systemdRunDir),
          "run the installer on the machine itself, booted with systemd (not in a container without an init system)"};
}

Check Disk(const Options& o, const AgentFacts& agent) {
  // Has to come before the test of missing: when the state could not be asked, missing is still
  // false and would read as "installed".
  if (!agent.known) return {"disk", Status::Skip, "the agent's state is not known (see agent)", ""};
  if (!agent.missing) return {"disk", Status::Skip, "the agent is installed: nothing to download", ""};
  struct Need {
    std::string dir;
    unsigned long long bytes;
    const char* what;
  };
  std::string found;
  // The two directories are measured in turn and the first that falls short ends the check, so a
  // failure names one directory only.
  for (const Need& n : {Need{o.downloadDir, o.downloadRoom, "the download"}, Need{o.installDir, o.installRoom, "the install"}}) {
    struct statvfs vfs {};
    if (::statvfs(n.dir.c_str(), &vfs) != 0)
      return {"disk", Status::Fail, fmt::format("cannot tell the free space of {} ({})", n.dir, errors::Text(errors::Sys("statvfs", n.dir, errno))),
              "make sure " + n.dir + " exists"};
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast makes
    // the product 64-bit on platforms where both fields are narrower: 65536 blocks of 4096 bytes
    // give 256 MiB.
    unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    // Exactly the needed amount passes. With 40 MiB free where 64 are needed, the fix asks for 24
    // MiB; the subtraction cannot wrap, because free is below bytes here.
    if (free < n.bytes)
      return {"disk", Status::Fail,
              fmt::format("{} free in {}, where {} needs {}", mib(free), n.dir, n.what, mib(n.bytes)),
              fmt::format("free at least {} in {}", mib(n.bytes - free), n.dir)};
    if (!found.empty()) found += ", ";
    found += fmt::format("{} free in {}", mib(free), n.dir);
  }
  return {"disk", Status::Pass, found + ": room for the agent's package", ""};
}

}  // namespace ks::preflight
