#pragma once
// Errors as values.
//
// `Err` is a shared, immutable error of any kind. `RVError` is the structured kind used across the
// program: a stack of context layers (outermost first), each with a message, context fields and
// the call site that added it, plus a stack trace taken once where the chain began and the
// foreign error, if any, at its bottom. Its text is the layers' messages joined by ": ".
//
//   auto err = errors::New("invalid provider", errors::Fields{{"provider", text}});
//   return std::unexpected(errors::WithContext(err, "getting AWS metadata"));
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "jsonutil/jsonutil.h"

namespace ks::errors {

using Json = jsonutil::Json;

class Error;
using Err = std::shared_ptr<const Error>;

template <class T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

// Any error: a text, and optionally the error it wraps.
class Error {
 public:
  virtual ~Error() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The wrapped error (RVError: its root error), or null.
  virtual Err Unwrap() const { return nullptr; }
  // The error that caused this one, for wrapper kinds of other libraries that report it; no kind
  // of this program does, so buildLogFields always logs the error it is given.
  virtual Err Cause() const { return nullptr; }
};

// A plain error that is only its text.
class PlainError final : public Error {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
Err Plain(std::string text);

// An error of the operating system: its text and errno.
class SystemError final : public Error {
 public:
  SystemError(std::string text, int errnum) : text_(std::move(text)), errno_(errnum) {}
  std::string Text() const override { return text_; }
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};
// "<op> <path>: <strerror(errnum)>", for example "open /etc/os-release: No such file or directory".
Err Sys(std::string_view op, std::string_view path, int errnum);

// The text of `err`, or "" for a null error.
std::string Text(const Err& err);

// The first error in the Unwrap chain of `err` (itself included) that is a T, or null.
template <class T>
std::shared_ptr<const T> As(Err err) {
  while (err) {
    if (auto t = std::dynamic_pointer_cast<const T>(err)) return t;
    err = err->Unwrap();
  }
  return nullptr;
}

// Text-keyed context values. std::map keeps the keys in the order the log writes them.
// Add and Extend give new maps and leave this one unchanged.
class Fields : public std::map<std::string, Json> {
 public:
  using std::map<std::string, Json>::map;
  Fields Add(const std::string& key, Json value) const;
  Fields Extend(const Fields& ext) const;

 private:
  Fields copy() const;
};

using LogSeverity = std::string;

// One context layer.
struct Cause {
  std::string Message;
  std::optional<errors::Fields> Fields;
  std::string FuncName;
  std::string FileName;
  long long Line = 0;
  LogSeverity Severity;
};
Json CauseJSON(const Cause& c);

// A captured stack, resolved to frame texts on first use.
class Trace;

class RVError final : public Error {
 public:
  RVError(std::vector<errors::Cause> causes, std::shared_ptr<const Trace> trace, Err root);

  std::string Text() const override;
  Err Unwrap() const override { return root_; }

  const std::vector<errors::Cause>& Causes() const { return causes_; }
  // Frame texts "file(func):line", innermost first, at most 31.
  const std::vector<std::string>& Stack() const;
  const Err& RootError() const { return root_; }
  const std::shared_ptr<const Trace>& trace() const { return trace_; }

  // {"causes": [...], "stack": [...]}
  Fields GetContext() const;
  // Union of the causes' fields; the outermost cause wins a shared key.
  Fields GetMergedFields() const;
  // {"fields": GetMergedFields(), "stack": [...]}
  Fields GetMergedFieldsContext() const;

 private:
  std::vector<errors::Cause> causes_;
  std::shared_ptr<const Trace> trace_;
  Err root_;
};

// A new chain: one cause at the caller's site and a stack trace taken now.
[[gnu::noinline]] Err New(std::string message, std::optional<Fields> fields = std::nullopt,
                          std::source_location where = std::source_location::current());

// `err` with one more outer layer. An RVError keeps its trace and root; a foreign error becomes
// the root, with a bare inner layer holding its text, and a trace is taken now.
[[gnu::noinline]] Err WithContext(const Err& err, std::string message, std::optional<Fields> fields = std::nullopt,
                                  std::source_location where = std::source_location::current());

// One plain error "[a, b, ...]" from a list of errors; null for an empty list.
Err ListToError(const std::vector<Err>& errs);

// The error an application or SDK of a cloud provider reports with a code of its own.
class ProviderError : public Error {
 public:
  virtual std::string Code() const = 0;
  virtual std::string ProviderMessage() const = 0;
  virtual Err OrigErr() const { return nullptr; }
};

using contextBuilder = Fields (*)(const RVError&);
Fields GetContext(const RVError& e);
Fields GetMergedFieldsContext(const RVError& e);

// Log fields describing `err`: "error", and for an RVError "error_context" from `buildContext`.
Fields buildLogFields(const Err& err, contextBuilder buildContext);

// One error-level log entry with the error's text as message and buildLogFields(err, GetContext).
void LogError(const Err& err);

// ----- frames -----

struct FrameContext {
  std::string fileName;
  std::string funcName;
  long long lineNum = 0;
};

// The namespace-path form of a C++ function name: "ks::vm::getAWSInstanceMetadata()" gives
// "ks/vm.getAWSInstanceMetadata", "ks::client::APIConfig::Get(...) const" gives
// "ks/client.APIConfig.Get". Leading all-lower-case segments are namespaces; a lambda becomes
// "funcN" of its enclosing function. Empty when nothing names a function.
std::string QualifiedName(std::string_view cxxName);

// fileName/funcName/line from a qualified name and a source path; the empty triple when the
// qualified name holds no ".".
FrameContext getContext(std::string_view qualifiedName, std::string_view sourcePath, long long line);

// "%s(%s):%d"; "():0" for an unresolved frame.
std::string formatContext(const FrameContext& c);

}  // namespace ks::errors
