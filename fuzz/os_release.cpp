// The os-release file, from which the package manager for the machine is chosen (and whose name
// ks-preflight shows).
#include "fuzz.h"
#include "linux/linux.h"
#include "preflight/preflight.h"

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
  // The name ks-preflight shows of it reaches a terminal and JSON: no control character.
  for (char c : preflight::PrettyName(std::string(text)))
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
