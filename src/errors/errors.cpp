/*
 * Builds chains of errors and turns them into log fields. Adding context does not alter an
 * existing RVError: its layers are copied behind a new outer one, and the trace and root are
 * shared. The text, context and merged fields are worked out from the layers on request, outermost
 * first. For the log, the code and message of a provider's error are lifted into fields of their
 * own, whether it is the error itself or the root of a chain.
 */
#include <fmt/format.h>

#include <cstring>

#include "errors/errors.h"
#include "errors/trace.h"
#include "log/log.h"

namespace ks::errors {

Err Plain(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Err Sys(std::string_view op, std::string_view path, int errnum) {
  return std::make_shared<SystemError>(fmt::format("{} {}: {}", op, path, std::strerror(errnum)), errnum);
}

std::string Text(const Err& err) { return err ? err->Text() : std::string(); }

Fields Fields::copy() const {
  Fields out;
  for (const auto& [k, v] : *this) out.emplace(k, v);
  return out;
}

Fields Fields::Add(const std::string& key, Json value) const {
  Fields out = copy();
  out.insert_or_assign(key, std::move(value));
  return out;
}

Fields Fields::Extend(const Fields& ext) const {
  Fields out = copy();
  for (const auto& [k, v] : ext) out.insert_or_assign(k, v);
  return out;
}

Json CauseJSON(const Cause& c) {
  Json j = Json::object();
  j["Message"] = c.Message;
  // A layer without fields gives null, one with an empty map gives {}.
  if (c.Fields) {
    Json f = Json::object();
    for (const auto& [k, v] : *c.Fields) f[k] = v;
    j["Fields"] = std::move(f);
  } else {
    j["Fields"] = nullptr;
  }
  j["FuncName"] = c.FuncName;
  j["FileName"] = c.FileName;
  j["Line"] = c.Line;
  j["Severity"] = c.Severity;
  return j;
}

RVError::RVError(std::vector<errors::Cause> causes, std::shared_ptr<const Trace> trace, Err root)
    : causes_(std::move(causes)), trace_(std::move(trace)), root_(std::move(root)) {}

std::string RVError::Text() const {
  std::string out;
  for (size_t i = 0; i < causes_.size(); ++i) {
    if (i) out += ": ";
    out += causes_[i].Message;
  }
  return out;
}

const std::vector<std::string>& RVError::Stack() const {
  // The result is a reference, so a chain without a trace needs an empty list that outlives the
  // call.
  static const std::vector<std::string> none;
  return trace_ ? trace_->Frames() : none;
}

Fields RVError::GetContext() const {
  Json causes = Json::array();
  for (const auto& c : causes_) causes.push_back(CauseJSON(c));
  return Fields{{"stack", Stack()}, {"causes", std::move(causes)}};
}

// Walks from the outermost layer inwards: {id: 2} around {id: 1, x: 3} merges to {id: 2, x: 3}.
Fields RVError::GetMergedFields() const {
  Fields merged;
  for (const auto& c : causes_) {
    if (!c.Fields) continue;
    for (const auto& [k, v] : *c.Fields) merged.emplace(k, v);  // emplace keeps the outer value
  }
  return merged;
}

Fields RVError::GetMergedFieldsContext() const {
  Json fields = Json::object();
  for (const auto& [k, v] : GetMergedFields()) fields[k] = v;
  return Fields{{"stack", Stack()}, {"fields", std::move(fields)}};
}

// Free functions, because a contextBuilder is an ordinary function pointer and cannot hold a
// member function.
Fields GetContext(const RVError& e) { return e.GetContext(); }
Fields GetMergedFieldsContext(const RVError& e) { return e.GetMergedFieldsContext(); }

namespace {

Cause newCause(std::string message, std::optional<Fields> fields, const std::source_location& where) {
  FrameContext site = callSite(where);
  return Cause{std::move(message), std::move(fields), std::move(site.funcName), std::move(site.fileName),
               site.lineNum, "error"};
}

}  // namespace

// `where` defaults to the caller's position, so a helper that wraps New is recorded as the site
// unless it passes on a position of its own.
Err New(std::string message, std::optional<Fields> fields, std::source_location where) {
  std::vector<Cause> causes{newCause(std::move(message), std::move(fields), where)};
  return std::make_shared<RVError>(std::move(causes), Trace::Capture(), nullptr);
}

Err WithContext(const Err& err, std::string message, std::optional<Fields> fields, std::source_location where) {
  Cause outer = newCause(std::move(message), std::move(fields), where);
  if (auto rv = std::dynamic_pointer_cast<const RVError>(err)) {
    std::vector<Cause> causes;
    causes.reserve(rv->Causes().size() + 1);
    causes.push_back(std::move(outer));
    causes.insert(causes.end(), rv->Causes().begin(), rv->Causes().end());
    // Reusing the trace keeps it pointing at where the chain began, not at this layer.
    return std::make_shared<RVError>(std::move(causes), rv->trace(), rv->RootError());
  }
  // The bare layer repeats the foreign text so that Text() shows it: "reading" around "denied"
  // gives "reading: denied". The error itself stays reachable through Unwrap.
  std::vector<Cause> causes{std::move(outer), Cause{Text(err), std::nullopt, "", "", 0, ""}};
  return std::make_shared<RVError>(std::move(causes), Trace::Capture(), err);
}

Err ListToError(const std::vector<Err>& errs) {
  if (errs.empty()) return nullptr;
  std::string text = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += ", ";
    text += Text(errs[i]);
  }
  text += "]";
  return Plain(std::move(text));
}

namespace {
// Follows Cause, not Unwrap, so it stops at an RVError instead of going on to its root. Null stays
// null.
Err innermostCause(Err err) {
  while (err) {
    Err next = err->Cause();
    if (!next) break;
    err = next;
  }
  return err;
}
}  // namespace

Fields buildLogFields(const Err& err, contextBuilder buildContext) {
  Err native = innermostCause(err);
  if (auto rv = std::dynamic_pointer_cast<const RVError>(native)) {
    Fields fields{{"error", rv->Text()}};
    Json ctx = Json::object();
    for (const auto& [k, v] : buildContext(*rv)) ctx[k] = v;
    fields["error_context"] = std::move(ctx);
    // Without a root the cast gives null and the two fields are left out. A provider error that
    // the root merely wraps through Unwrap is not found.
    if (auto pe = std::dynamic_pointer_cast<const ProviderError>(innermostCause(rv->RootError()))) {
      fields["aws_error_code"] = pe->Code();
      fields["aws_error_message"] = pe->ProviderMessage();
    }
    return fields;
  }
  if (auto pe = std::dynamic_pointer_cast<const ProviderError>(native)) {
    Err orig = pe->OrigErr();
    return Fields{{"error", orig ? orig->Text() : pe->Text()},
                  {"aws_error_code", pe->Code()},
                  {"aws_error_message", pe->ProviderMessage()}};
  }
  if (err) return Fields{{"error", err->Text()}};
  // A null error still gets its "error" key, with JSON null as the value.
  return Fields{{"error", nullptr}};
}

void LogError(const Err& err) {
  Fields fields = buildLogFields(err, GetContext);
  log::Error(Text(err), log::Fields(fields.begin(), fields.end()));
}

}  // namespace ks::errors
