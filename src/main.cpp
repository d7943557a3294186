// ks-installer: enrols this machine in the patch-management service.
#include <cstdio>
#include <string>

#include "cmd/cmd.h"
#include "helpers/interrupt.h"
#include "helpers/process.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // No core dump (the memory holds the API key, the activation code and proxy passwords), and
  // no standard stream left closed: first, before the command line is read.
  ks::helpers::ProtectProcess();
  ks::helpers::interrupt::Install();
  ks::log::SetLevel(ks::log::Level::Debug);
  ks::log::SetOutput(stdout);
  auto result = ks::cmd::Execute(argc, argv);
  if (!result) {
    std::string text = ks::cmd::inert(ks::errors::Text(result.error())) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
