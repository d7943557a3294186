// The os-release file, from which the package manager for the machine is chosen.
#include "fuzz.h"
#include "linux/linux.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Files past the size limit are refused before they are searched.
  if (size > linux::osReleaseLimit) return 0;
  auto text = fuzz::Text(data, size);
  auto family = linux::FamilyOfOsRelease(text);
  // Searching is case-blind: the same text in capitals names the same family.
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  FUZZ_CHECK(linux::FamilyOfOsRelease(upper) == family);
  return 0;
}
