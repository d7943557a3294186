/*
 * Turns stack addresses and source locations into short texts of the form
 * "ks/errors/frames.cpp(callSite):12". Both routes meet in QualifiedName, which reduces a
 * compiler-written signature to a name with slashes and dots, and in getContext, which splits that
 * name and joins it with the base name of the source file. An empty name on the way gives an empty
 * context instead of an error. Capture stores only raw addresses; the symbol lookup runs once per
 * Trace, on the first call to Frames.
 */
#include <boost/stacktrace.hpp>

#include "errors/errors.h"
#include "errors/trace.h"

namespace ks::errors {

namespace {

bool isOpen(char c) { return c == '(' || c == '<' || c == '{' || c == '['; }
bool isClose(char c) { return c == ')' || c == '>' || c == '}' || c == ']'; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Drops trailing cv/ref/noexcept qualifiers of a function signature.
std::string_view stripQualifiers(std::string_view s) {
  // One pass is not enough because qualifiers stack: in "f() const &" the first pass takes " &"
  // and only the second takes " const".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept", " override"}) {
      if (endsWith(s, q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  return s;
}

// Index of the bracket that opens the group closed at `close`, or npos.
size_t matchingOpen(std::string_view s, size_t close) {
  int depth = 0;
  // Starts on the closing bracket itself, which raises depth to 1. For "f(g(int))" closed at 8,
  // the walk passes the inner pair and returns 1.
  for (size_t i = close + 1; i-- > 0;) {
    if (isClose(s[i])) ++depth;
    if (isOpen(s[i]) && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Splits at "::" outside brackets.
std::vector<std::string_view> splitScopes(std::string_view s) {
  // The parts are views into the text behind `s` and must not outlive it. The last push always
  // runs, so even an empty input gives one part.
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isOpen(s[i])) ++depth;
    else if (isClose(s[i]) && depth > 0) --depth;
    else if (depth == 0 && s[i] == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

bool isNamespaceWord(std::string_view seg) {
  if (seg.empty() || !((seg[0] >= 'a' && seg[0] <= 'z') || seg[0] == '_')) return false;
  for (char c : seg)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string QualifiedName(std::string_view name) {
  // "RET ns::f(ARGS) const [with T = int]" -> "ns::f"; optimised copies carry
  // " [clone .isra.0]" and the like, possibly several.
  while (endsWith(name, "]")) {
    size_t tail = name.rfind(" [clone ");
    if (tail == std::string_view::npos) tail = name.rfind(" [with ");
    if (tail == std::string_view::npos) break;
    name = name.substr(0, tail);
  }
  name = stripQualifiers(name);
  if (endsWith(name, ")")) {
    size_t open = matchingOpen(name, name.size() - 1);
    if (open != std::string_view::npos && open > 0) name = name.substr(0, open);
  }
  // The name starts after the last blank outside brackets (the return type comes before it).
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (isClose(name[i])) ++depth;
    else if (isOpen(name[i]) && depth > 0) --depth;
    else if (depth == 0 && name[i] == ' ') {
      name = name.substr(i + 1);
      break;
    }
  }
  std::vector<std::string> segments;
  bool afterLambda = false;
  for (std::string_view seg : splitScopes(name)) {
    // The demangler writes "(anonymous namespace)", std::source_location "{anonymous}".
    if (seg == "(anonymous namespace)" || seg == "{anonymous}" || seg.empty()) continue;
    if (seg.starts_with("{lambda(") || seg.starts_with("<lambda(")) {
      std::string n = "1";
      // "{lambda(int)#2}" gives "2", without the closing brace; "<lambda(int)>" carries no number
      // and stays "1".
      if (size_t hash = seg.rfind('#'); hash != std::string_view::npos && seg.starts_with("{"))
        n = std::string(seg.substr(hash + 1, seg.size() - hash - 2));
      segments.push_back("func" + n);
      afterLambda = true;
      continue;
    }
    // The call operator belongs to the lambda just named, so
    // "ks::Run()::{lambda(int)#2}::operator()" ends as "ks.Run.func2".
    if (afterLambda && seg.starts_with("operator()")) continue;
    afterLambda = false;
    seg = stripQualifiers(seg);
    // Enclosing functions carry their parameter list, templates their arguments.
    while (!seg.empty() && (seg.back() == ')' || seg.back() == '>') && !seg.starts_with("operator")) {
      // Peels one group per round: "Make<int>(char)" becomes "Make<int>", then "Make". Operator
      // names are exempt because their own symbols can be brackets.
      size_t open = matchingOpen(seg, seg.size() - 1);
      if (open == std::string_view::npos || open == 0) break;
      seg = stripQualifiers(seg.substr(0, open));
    }
    segments.emplace_back(seg);
  }
  if (segments.empty()) return "";
  // Leading lower-case words count as namespaces, but the last segment never does:
  // "ks::errors::callSite" becomes "ks/errors.callSite", and a lone "main" stays "main", which
  // getContext answers with an empty context.
  size_t ns = 0;
  while (ns + 1 < segments.size() && isNamespaceWord(segments[ns])) ++ns;
  std::string out;
  for (size_t i = 0; i < ns; ++i) {
    if (i) out += "/";
    out += segments[i];
  }
  for (size_t i = ns; i < segments.size(); ++i) {
    if (!out.empty()) out += ".";
    out += segments[i];
  }
  return out;
}

FrameContext getContext(std::string_view qualified, std::string_view sourcePath, long long line) {
  if (qualified.empty()) return {};
  std::string_view last = qualified;
  std::string_view dirs;
  if (size_t slash = qualified.rfind('/'); slash != std::string_view::npos) {
    last = qualified.substr(slash + 1);
    dirs = qualified.substr(0, slash);
  }
  // Namespace words hold no dot, so the first one marks where the function part begins:
  // "errors.Trace.Capture" splits into "errors" and "Trace.Capture".
  size_t dot = last.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view nsName = last.substr(0, dot);
  std::string_view funcName = last.substr(dot + 1);
  std::string dir = dirs.empty() ? std::string(qualified) : std::string(dirs);
  dir += "/";
  dir += nsName;
  std::string_view file = sourcePath;
  if (size_t slash = sourcePath.rfind('/'); slash != std::string_view::npos) file = sourcePath.substr(slash + 1);
  return FrameContext{dir + "/" + std::string(file), std::string(funcName), line};
}

std::string formatContext(const FrameContext& c) {
  return c.fileName + "(" + c.funcName + "):" + std::to_string(c.lineNum);
}

FrameContext callSite(const std::source_location& where) {
  return getContext(QualifiedName(where.function_name()), where.file_name(), where.line());
}

FrameContext resolveFrame(const void* returnAddress) {
  if (returnAddress == nullptr) return {};
  // One byte back lands inside the call instruction, so function and line are the call's.
  boost::stacktrace::frame f(static_cast<const char*>(returnAddress) - 1);
  std::string name = f.name();
  if (name.empty()) return {};
  return getContext(QualifiedName(name), f.source_file(), static_cast<long long>(f.source_line()));
}

std::shared_ptr<const Trace> Trace::Capture() {
  // Skip this function's own frame: the first address kept is in New or WithContext.
  boost::stacktrace::stacktrace st(1, maxFrames);
  std::vector<const void*> addresses;
  addresses.reserve(st.size());
  for (const auto& f : st) addresses.push_back(f.address());
  return std::make_shared<Trace>(std::move(addresses));
}

const std::vector<std::string>& Trace::Frames() const {
  // A Trace is shared as const, so several threads may ask at once: call_once lets one fill
  // frames_ while the others wait. Nothing changes the vector afterwards, so the returned
  // reference holds as long as the Trace lives.
  std::call_once(once_, [this] {
    // Without this return, size() - 1 would wrap around to a huge reserve.
    if (addresses_.empty()) return;
    frames_.reserve(addresses_.size() - 1);
    for (size_t i = 0; i + 1 < addresses_.size(); ++i) frames_.push_back(formatContext(resolveFrame(addresses_[i])));
  });
  return frames_;
}

}  // namespace ks::errors
