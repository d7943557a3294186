// ks-preflight: tells, before anything on the machine changes, whether ks-installer can enrol it.
#include <cstdio>

#include "helpers/interrupt.h"
#include "helpers/process.h"
#include "log/log.h"
#include "preflight/command.h"

int main(int argc, char** argv) {
  // As ks-installer: no core dump (proxy passwords), no standard stream left closed.
  ks::helpers::ProtectProcess();
  ks::helpers::interrupt::Install();
  // The report is the output: the log lines the shared code writes go nowhere.
  if (std::FILE* null = std::fopen("/dev/null", "we")) {
    ks::log::SetOutput(null);
  } else {
    ks::log::SetLevel(ks::log::Level::Error);
    ks::log::SetOutput(stderr);
  }
  return ks::preflight::Execute(argc, argv, stdout, stderr);
}
