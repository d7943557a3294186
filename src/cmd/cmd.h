#pragma once
#include "errors/errors.h"

namespace ks::cmd {
// Parses the command line and runs the enrolment; prints help, version and failure output.
errors::Status Execute(int argc, char** argv);
}
