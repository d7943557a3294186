#pragma once
// ks-preflight's entry: parses the command line, runs the checks and prints the report.
//
//   ks-preflight [--http-proxy URL] [--https-proxy URL] [--no-proxy LIST] [--provider P]
//                [--region REGION] [--json]
//
// Exit status: 0 when no check failed (warnings allowed), 1 when one failed, 2 for a bad command
// line (the error and the help on standard error).
#include <cstdio>

#include "preflight/preflight.h"

namespace ks::preflight {

int Execute(int argc, char** argv, std::FILE* out, std::FILE* err);

// The shipped program's options: the installer's service address, this process's user, TMPDIR.
Options OptionsForThisMachine();

}  // namespace ks::preflight
