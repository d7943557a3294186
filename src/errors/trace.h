#pragma once
// Stack capture for errors (internal to the errors library).
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace ks::errors {

class Trace {
 public:
  // Return addresses of the calling thread, starting at the frame of the function that called
  // Capture (New or WithContext), at most 32. Resolution to text waits until Frames is read.
  [[gnu::noinline]] static std::shared_ptr<const Trace> Capture();
  // Builds a trace from known addresses (tests).
  explicit Trace(std::vector<const void*> addresses) : addresses_(std::move(addresses)) {}

  // Frame texts of every captured address but the last (the outermost, usually the thread's
  // start-up frame): at most 31.
  const std::vector<std::string>& Frames() const;

 private:
  std::vector<const void*> addresses_;
  mutable std::once_flag once_;
  mutable std::vector<std::string> frames_;
};

// Resolves one return address (looked up at the address one before it, the call itself).
FrameContext resolveFrame(const void* returnAddress);

// The call site described by a source location.
FrameContext callSite(const std::source_location& where);

inline constexpr size_t maxFrames = 32;

}  // namespace ks::errors
