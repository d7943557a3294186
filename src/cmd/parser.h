#pragma once
// The command-line grammar both programs of this project share: long flags with their value as
// the next argument or after "=", switches, "-h" groups, "--" ending the flags, flags and
// positional arguments interleaved, the last occurrence of a flag winning; and the help layout.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace ks::cmd {

// One flag: its names, help, value kind and where its value goes.
struct flagDef {
  std::string name;
  char shorthand = 0;
  std::string usage;
  std::string typeWord;  // shown after the name in the help; empty for a switch
  bool isSwitch = false;
  std::function<errors::Status(const std::string&)> set;
};

flagDef switchFlag(std::string name, char shorthand, std::string usage, bool& target);
flagDef textFlag(std::string name, std::string usage, std::string& target);

// Reads `args` with `defs`, appending the positional arguments (and their indexes in `args`).
// Stops at the first error ("unknown flag: --x", "flag needs an argument: --x", ...).
errors::Status parseFlags(const std::vector<flagDef>& defs, const std::vector<std::string>& args,
                          std::vector<std::string>& positional, std::vector<size_t>& positionalIndex);

// "Usage:", the use line with " [flags]", and one line per flag sorted by name, the help texts in
// one column; ends with one newline.
std::string flagsHelp(std::string_view useLine, std::vector<flagDef> defs);

}  // namespace ks::cmd
