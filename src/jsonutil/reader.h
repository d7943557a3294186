#pragma once
// Reading records from parsed JSON: the service records (configuration, registration request and
// reply), the metadata documents of AWS and Azure, and the agent's registration file.
//
//   void Read(jsonutil::Reader& r, Activation& out) {
//     r.Text("id", out.ID);
//     r.Text("region", out.Region);
//   }
//   auto read = jsonutil::ReadRecord(json, "Activation", activation, &Read);
//
// A member is found by its exact name, else by a case-insensitive match; unknown members are
// ignored; a missing member or JSON null leaves its field as it is (absent for optional fields),
// and so does a record that is JSON null as a whole. A value of another JSON type than the
// field's is an error whose text reads like
//   json: cannot unmarshal number into field Activation.id of type string
//   json: cannot unmarshal string into field azureMetadata.compute of type object
//   json: cannot unmarshal array into value of type HybridConfiguration
// Reading goes on after a wrong type, and the first such error is the result. Nothing throws.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonutil/jsonutil.h"

namespace ks::jsonutil {

// Nothing, or the text of the first error.
using ReadResult = std::expected<void, std::string>;

class Reader {
 public:
  // Reads the record named `record` in error texts ("Activation") from `j`.
  Reader(const Json& j, std::string_view record);

  void Text(std::string_view name, std::string& out);
  void OptText(std::string_view name, std::optional<std::string>& out);
  void OptBool(std::string_view name, std::optional<bool>& out);
  // An array of texts; a null element reads as "".
  void TextList(std::string_view name, std::vector<std::string>& out);

  // A nested record, read by `read` with a reader whose error texts name it by its path
  // ("HybridConfiguration.activation").
  template <class T>
  void Record(std::string_view name, T& out, void (*read)(Reader&, T&)) {
    if (const Json* m = nested(name)) readNested(*m, name, out, read);
  }
  // As Record; a present member makes `out` present, also when it holds nothing.
  template <class T>
  void OptRecord(std::string_view name, std::optional<T>& out, void (*read)(Reader&, T&)) {
    if (const Json* m = nested(name)) readNested(*m, name, out.emplace(), read);
  }
  // An array of records; a null element reads as an empty record.
  template <class T>
  void RecordList(std::string_view name, std::vector<T>& out, void (*read)(Reader&, T&)) {
    const Json* m = list(name, "[]object");
    if (m == nullptr) return;
    out.clear();
    for (const Json& e : *m) {
      out.emplace_back();
      if (e.is_object()) readNested(e, name, out.back(), read);
      else if (!e.is_null()) wrongType(name, e, "object");
    }
  }

  // The outcome: nothing, or the first error.
  ReadResult Result() const;

 private:
  struct nestedTag {};
  Reader(const Json& j, std::string path, nestedTag);

  // The member, or nullptr when it is missing or null (which leave the field as it is).
  const Json* member(std::string_view name) const;
  // The member when it is an object; nullptr (and an error when it is of another type) otherwise.
  const Json* nested(std::string_view name);
  // The member when it is an array; nullptr (and an error naming `type`) otherwise.
  const Json* list(std::string_view name, std::string_view type);
  template <class T>
  void readNested(const Json& j, std::string_view name, T& out, void (*read)(Reader&, T&)) {
    Reader inner(j, path_ + "." + std::string(name), nestedTag{});
    read(inner, out);
    keep(inner);
  }
  void wrongType(std::string_view name, const Json& v, std::string_view type);
  void fail(std::string text);
  void keep(const Reader& inner);

  const Json& j_;
  std::string path_;
  std::optional<std::string> first_;
};

// Reads `out` from `j` with `read`, as the record named `record`.
template <class T>
ReadResult ReadRecord(const Json& j, std::string_view record, T& out, void (*read)(Reader&, T&)) {
  Reader r(j, record);
  if (r.Result()) read(r, out);
  return r.Result();
}

// Parses `text` (see ParseDocument) and reads `out` from it.
template <class T>
ReadResult DecodeRecord(std::string_view text, std::string_view record, T& out, void (*read)(Reader&, T&)) {
  auto parsed = ParseDocument(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ReadRecord(*parsed, record, out, read);
}

}  // namespace ks::jsonutil
