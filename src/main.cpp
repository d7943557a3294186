// ks-installer: enrols this machine in the patch-management service.
#include <cstdio>
#include <string>

#include "cmd/cmd.h"
#include "log/log.h"

int main(int argc, char** argv) {
  ks::log::SetLevel(ks::log::Level::Debug);
  ks::log::SetOutput(stdout);
  auto result = ks::cmd::Execute(argc, argv);
  if (!result) {
    std::string text = ks::errors::Text(result.error()) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}
