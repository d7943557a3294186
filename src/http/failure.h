#pragma once
// What a libcurl result means to the callers of the transport (internal to src/http; the table
// test in tests/http covers it).
#include "http/http.h"

namespace ks::http::detail {

// The kind of failure behind libcurl's result `curlCode` with the OS errno `osErrno` it saw.
Failure Classify(int curlCode, int osErrno);

}  // namespace ks::http::detail
