#pragma once
// Reading and writing the service records, shared by the record namespaces
// metadata, activation, customer and machine.
//
// Reading: a member is found by its exact name, else by a case-insensitive match; unknown members
// are ignored; JSON null leaves a field as it is (absent for optional fields); a value of the
// wrong JSON type is an error whose text reads like
//   json: cannot unmarshal number into field Activation.id of type string
// Reading goes on after a wrong type, and the first such error is the result. Nothing throws.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"

namespace ks::metadata {

using Json = jsonutil::Json;

// The JSON kind of `v` in the words of the error texts: string, number, bool, array, object, null.
inline std::string JSONKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

class RecordReader {
 public:
  // `record` names the record in error texts ("Activation"); `path` is the member path of a
  // record read as a member of another one ("HybridConfiguration.activation").
  RecordReader(const Json& j, std::string record, std::string path = "")
      : j_(j), path_(path.empty() ? record : std::move(path)) {
    if (!j.is_object() && !j.is_null())
      fail("json: cannot unmarshal " + JSONKind(j) + " into value of type " + record);
  }

  void Text(std::string_view name, std::string& out) {
    if (const Json* m = member(name)) {
      if (m->is_string()) out = m->get<std::string>();
      else wrongType(name, *m, "string");
    }
  }
  void OptText(std::string_view name, std::optional<std::string>& out) {
    if (const Json* m = member(name)) {
      if (m->is_string()) out = m->get<std::string>();
      else wrongType(name, *m, "string");
    }
  }
  void OptBool(std::string_view name, std::optional<bool>& out) {
    if (const Json* m = member(name)) {
      if (m->is_boolean()) out = m->get<bool>();
      else wrongType(name, *m, "bool");
    }
  }
  void TextList(std::string_view name, std::vector<std::string>& out) {
    const Json* m = member(name);
    if (m == nullptr) return;
    if (!m->is_array()) return wrongType(name, *m, "[]string");
    out.clear();
    for (const Json& e : *m) {
      if (e.is_string()) out.push_back(e.get<std::string>());
      else if (e.is_null()) out.emplace_back();
      else {
        wrongType(name, e, "string");
        out.emplace_back();
      }
    }
  }
  // A nested record read by `read(json, out, path)`.
  template <class T>
  void Record(std::string_view name, T& out, errors::Status (*read)(const Json&, T&, const std::string&)) {
    if (const Json* m = member(name)) keep(read(*m, out, path_ + "." + std::string(name)));
  }
  template <class T>
  void OptRecord(std::string_view name, std::optional<T>& out,
                 errors::Status (*read)(const Json&, T&, const std::string&)) {
    if (const Json* m = member(name)) {
      if (!out) out.emplace();
      keep(read(*m, *out, path_ + "." + std::string(name)));
    }
  }
  template <class T>
  void RecordList(std::string_view name, std::vector<T>& out,
                  errors::Status (*read)(const Json&, T&, const std::string&)) {
    const Json* m = member(name);
    if (m == nullptr) return;
    if (!m->is_array()) return wrongType(name, *m, "[]record");
    out.clear();
    for (const Json& e : *m) {
      out.emplace_back();
      keep(read(e, out.back(), path_ + "." + std::string(name)));
    }
  }

  errors::Status Done() const {
    if (first_) return std::unexpected(first_);
    return {};
  }

 private:
  // The member, or nullptr when it is missing or null (which leave the field as it is).
  const Json* member(std::string_view name) const {
    const Json* m = jsonutil::Member(j_, name);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void wrongType(std::string_view name, const Json& v, std::string_view type) {
    fail("json: cannot unmarshal " + JSONKind(v) + " into field " + path_ + "." + std::string(name) + " of type " +
         std::string(type));
  }
  void fail(std::string text) {
    if (!first_) first_ = errors::Plain(std::move(text));
  }
  void keep(const errors::Status& s) {
    if (!s && !first_) first_ = s.error();
  }

  const Json& j_;
  std::string path_;
  errors::Err first_;
};

}  // namespace ks::metadata
