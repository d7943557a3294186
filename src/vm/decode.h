#pragma once
// Reading the metadata services' JSON replies into records: a member is matched by its exact name,
// else without regard to case; absent or null leaves the field empty; any other type than the
// one expected is an error, as is a top-level value that is not an object.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace ks::vm::decode {

using jsonutil::Json;

inline errors::Err typeError(std::string_view path, std::string_view want, const Json& got) {
  return errors::Plain(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got.type_name(), path, want));
}

// The object at `path` of `parent` (null when absent or null).
inline errors::Result<const Json*> object(const Json& parent, std::string_view name, std::string_view path) {
  const Json* m = jsonutil::Member(parent, name);
  if (m == nullptr || m->is_null()) return nullptr;
  if (!m->is_object()) return std::unexpected(typeError(path, "object", *m));
  return m;
}

inline errors::Status text(const Json* parent, std::string_view name, std::string_view path, std::string& out) {
  if (parent == nullptr) return {};
  const Json* m = jsonutil::Member(*parent, name);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return std::unexpected(typeError(path, "string", *m));
  out = m->get<std::string>();
  return {};
}

// The top-level object of `body`; null for a body that is JSON null (nothing to read).
inline errors::Result<const Json*> document(const std::string& body, Json& holder) {
  auto parsed = jsonutil::Parse(body);
  if (!parsed) return std::unexpected(errors::Plain("invalid JSON document"));
  holder = std::move(*parsed);
  if (holder.is_null()) return nullptr;
  if (!holder.is_object()) return std::unexpected(typeError("", "object", holder));
  return &holder;
}

}  // namespace ks::vm::decode
