// The os-release file, from which the package manager for the machine is chosen.
#include "fuzz.h"
#include "linux/linux.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ScratchFile file(fuzz::Text(data, size));
  linux::Settings s;
  s.osRelease = file.Path();
  (void)linux::GetPackageManager(s);
  return 0;
}
