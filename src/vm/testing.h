#pragma once
// For tests only: point the metadata requests at other endpoints for the life of one object.
#include "vm/internal.h"

namespace ks::vm::testing {

class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(endpoints e);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

 private:
  endpoints saved_;
};

}  // namespace ks::vm::testing
