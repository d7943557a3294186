/*
 * Copies the members of one parsed JSON object into C++ fields and keeps the first type error as
 * text. Lookups go through member, which turns both a missing and a null member into nullptr; a
 * mismatch goes through wrongType to fail. Nested records get a Reader with a longer path, whose
 * error keep carries back. The Reader refers to the JSON value, which must outlive it.
 */
#include "jsonutil/reader.h"

namespace ks::jsonutil {

// Null passes because Member finds nothing in a value that is no object.
Reader::Reader(const Json& j, std::string_view record) : j_(j), path_(record) {
  if (!j.is_object() && !j.is_null())
    fail("json: cannot unmarshal " + std::string(Kind(j)) + " into value of type " + std::string(record));
}

// Needs no type check: readNested is reached with objects alone.
Reader::Reader(const Json& j, std::string path, nestedTag) : j_(j), path_(std::move(path)) {}

void Reader::Text(std::string_view name, std::string& out) {
  if (const Json* m = member(name)) {
    if (m->is_string()) out = m->get_ref<const std::string&>();
    else wrongType(name, *m, "string");
  }
}

void Reader::OptText(std::string_view name, std::optional<std::string>& out) {
  if (const Json* m = member(name)) {
    if (m->is_string()) out = m->get_ref<const std::string&>();
    else wrongType(name, *m, "string");
  }
}

void Reader::OptBool(std::string_view name, std::optional<bool>& out) {
  if (const Json* m = member(name)) {
    if (m->is_boolean()) out = m->get<bool>();
    else wrongType(name, *m, "bool");
  }
}

void Reader::TextList(std::string_view name, std::vector<std::string>& out) {
  const Json* m = list(name, "[]string");
  if (m == nullptr) return;
  // Clearing after the type check leaves the old list intact when the member is no array.
  out.clear();
  for (const Json& e : *m) {
    if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
    } else {
      if (!e.is_null()) wrongType(name, e, "string");
      // The placeholder keeps positions aligned: ["a", 5, null] gives "a", "", "" and one error,
      // for 5.
      out.emplace_back();
    }
  }
}

ReadResult Reader::Result() const {
  if (first_) return std::unexpected(*first_);
  return {};
}

const Json* Reader::member(std::string_view name) const {
  const Json* m = Member(j_, name);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}

const Json* Reader::nested(std::string_view name) {
  const Json* m = member(name);
  if (m == nullptr || m->is_object()) return m;
  wrongType(name, *m, "object");
  return nullptr;
}

const Json* Reader::list(std::string_view name, std::string_view type) {
  const Json* m = member(name);
  if (m == nullptr || m->is_array()) return m;
  wrongType(name, *m, type);
  return nullptr;
}

void Reader::wrongType(std::string_view name, const Json& v, std::string_view type) {
  fail("json: cannot unmarshal " + std::string(Kind(v)) + " into field " + path_ + "." + std::string(name) +
       " of type " + std::string(type));
}

void Reader::fail(std::string text) {
  if (!first_) first_ = std::move(text);
}

void Reader::keep(const Reader& inner) {
  if (inner.first_) fail(*inner.first_);
}

}  // namespace ks::jsonutil
