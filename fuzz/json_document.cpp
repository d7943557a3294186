// Any text through the JSON reader: a value either parses within the nesting limit or gives an
// error text that quotes none of the input; a parsed value writes back to text that parses to
// the same value.
#include "fuzz.h"
#include "jsonutil/jsonutil.h"
#include "jsonutil/reader.h"

namespace {

struct anyRecord {
  std::string Text;
  std::optional<std::string> Opt;
  std::optional<bool> Flag;
  std::vector<std::string> List;
  std::vector<anyRecord> Children;
};

void read(ks::jsonutil::Reader& r, anyRecord& out) {
  r.Text("text", out.Text);
  r.OptText("opt", out.Opt);
  r.OptBool("flag", out.Flag);
  r.TextList("list", out.List);
  // The reader itself never recurses deeper than the record types do; a list of the same
  // record one level down is as deep as the service records go.
  r.RecordList("children", out.Children, +[](ks::jsonutil::Reader& inner, anyRecord& child) {
    inner.Text("text", child.Text);
    inner.TextList("list", child.List);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = ks::fuzz::Text(data, size);
  auto parsed = ks::jsonutil::ParseDocument(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    FUZZ_CHECK(parsed.error().find("json.exception") == std::string::npos);
    FUZZ_CHECK(parsed.error().size() < 200);  // a description, never a copy of the input
    FUZZ_CHECK(!ks::jsonutil::Parse(text).has_value());
    return 0;
  }
  std::string written = ks::jsonutil::Marshal(*parsed);
  auto again = ks::jsonutil::ParseDocument(written);
  FUZZ_CHECK(again.has_value());
  // Invalid UTF-8 is replaced when written, so only a valid text must come back unchanged.
  if (written.find("\xEF\xBF\xBD") == std::string::npos) FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(ks::jsonutil::Marshal(*again) == written);

  anyRecord record;
  (void)ks::jsonutil::ReadRecord(*parsed, "anyRecord", record, &read);
  return 0;
}
