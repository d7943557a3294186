/*
 * Checks the JSON parser and the record reader that sits on top of it. The first tests hand texts
 * to ParseDocument and look at the nesting limit, the error texts, member order and repeated
 * members, often by writing the value back with Marshal. The later ones run DecodeRecord with
 * readOuter, which ties member names to the fields of outer and passes nested records on to
 * readInner. The tables of bad input compare error texts whole, so a change of wording in the
 * library fails here.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "jsonutil/jsonutil.h"
#include "jsonutil/reader.h"

namespace ks {
namespace {

using jsonutil::Json;

// `{"iam_role": [[[ ... ]]], "activation": {}}` with the array nested `depth` levels deep (the
// object around it makes one level more).
std::string nestedDocument(std::size_t depth) {
  // The brackets balance: depth 2 gives {"iam_role": [[]], "activation": {}}. The text is thus
  // well formed at every depth, and only its nesting can be the ground for refusing it.
  return R"({"iam_role": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "activation": {}})";
}

// A reply nested about 90,000 levels deep (180 KB) is an error, not a crash of the reader.
TEST(JsonParse, DeeplyNestedDocumentIsRefused) {
  // Both entry points are held to the limit; the text of the error is read from ParseDocument.
  EXPECT_FALSE(jsonutil::Parse(nestedDocument(90'000)).has_value());
  auto parsed = jsonutil::ParseDocument(nestedDocument(90'000));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "invalid JSON: nested deeper than 512 levels");
}

// Tries both sides of the limit of 512 that the error text names: 511 arrays in the object make
// 512 levels and pass, 512 arrays make 513 and are refused.
TEST(JsonParse, NestingLimitIsExact) {
  // The outer object is one level, so the array may nest MaxDepth - 1 levels.
  auto deepest = jsonutil::ParseDocument(nestedDocument(jsonutil::MaxDepth - 1));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(deepest) << deepest.error();
  Json copy = *deepest;  // a value within the limit can be copied and compared
  EXPECT_EQ(copy, *deepest);
  EXPECT_FALSE(jsonutil::ParseDocument(nestedDocument(jsonutil::MaxDepth)));
  // Siblings do not add up: many shallow members are fine.
  std::string wide = "[";
  // The depth never passes 3, though 20,001 arrays are opened in all. A counter that failed to go
  // down at a closing bracket would refuse this text.
  for (int i = 0; i < 10'000; ++i) wide += (i ? ",[[1]]" : "[[1]]");
  EXPECT_TRUE(jsonutil::ParseDocument(wide + "]"));
}

// Columns count from 1 and name the character where reading stopped: in {"a":1} x the x is the
// ninth. Text of nothing but white space gets the same error as empty text.
TEST(JsonParse, ErrorTexts) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"<html>", "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {R"({"a":1} x)",
       "invalid JSON: parse error at line 1, column 9: syntax error while parsing value - invalid literal; expected "
       "end of input"},
      {R"({"a":1,})",
       "invalid JSON: parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {R"({"a": 1e999})", "invalid JSON: number overflow parsing"},
      {"[1, /* comment */ 2]",
       "invalid JSON: parse error at line 1, column 5: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    auto parsed = jsonutil::ParseDocument(c.text);
    // Has to end the test on an unexpected success, because the lines after it read an error that
    // only a failed result has.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// The reader quotes the token where it stopped; in a reply that may be part of a credential.
TEST(JsonParse, ErrorTextNeverQuotesTheInput) {
  // The texts stop the reader in different ways: a string without an end, a raw line break inside
  // a string (the literal spans two source lines), bare words, a bad escape and a number out of
  // range.
  for (std::string text : {R"({"code":"Secret0123)", R"({"code":"Secret0123
"})", R"({"code":Secret0123})", R"({"code":"Secret0123\x"})", R"(Secret0123)", R"({"n":1234567e999999})"}) {
    auto parsed = jsonutil::ParseDocument(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("Secret0123"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("1234567"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos) << parsed.error();
  }
}

// The members stand in an order that sorting would change: by byte value "B" would come first,
// then "a", then "b". The round trip therefore fails if the container sorts its keys.
TEST(JsonParse, KeepsMemberOrderAndValues) {
  auto parsed = jsonutil::ParseDocument(R"({"b":1,"a":[true,null,"x",-2,2.5],"B":{}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(jsonutil::Marshal(*parsed), R"({"b":1,"a":[true,null,"x",-2,2.5],"B":{}})");
  EXPECT_EQ(jsonutil::ParseDocument("null").value(), Json());
}

// A repeated member keeps the place where it first appeared and takes the last value; members of
// objects at every level keep their order.
TEST(JsonParse, RepeatedMemberKeepsItsPlaceAndTakesTheLastValue) {
  // Traced: "a" goes from 1 to [3] but stays in front of "b"; inside "b", "y" goes from 1 to an
  // object and stays in front of "x"; the innermost "q" ends as 2.
  auto parsed = jsonutil::ParseDocument(R"({"a":1,"b":{"y":1,"x":2,"y":{"z":[{"q":1,"q":2}]}},"a":[3],"c":null})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(jsonutil::Marshal(*parsed), R"({"a":[3],"b":{"y":{"z":[{"q":2}]},"x":2},"c":null})");
}

// An object of 120,000 members (a reply at its size limit) is read whole, each member in its place.
TEST(JsonParse, WideObjectIsReadWhole) {
  std::string text = "{";
  for (int i = 0; i < 120'000; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  // The repeat replaces the value 7 where it stands, so the size remains 120,000 and "m7" is still
  // the eighth member, seven steps from the beginning.
  text += R"(,"m7":"again"})";
  auto parsed = jsonutil::ParseDocument(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 120'000u);
  EXPECT_EQ(parsed->begin().key(), "m0");
  EXPECT_EQ(*jsonutil::Member(*parsed, "m7"), "again");
  EXPECT_EQ(std::next(parsed->begin(), 7).key(), "m7");
  EXPECT_EQ(*jsonutil::Member(*parsed, "m119999"), 119'999);
}

// ---- the record reader ----

struct inner {
  std::string Name;
};
// The optional fields let a test tell an empty member from a null one: "opt":"" gives an empty
// string, "opt":null gives nullopt.
struct outer {
  std::string Text;
  std::optional<std::string> Opt;
  std::optional<bool> Flag;
  std::vector<std::string> List;
  inner One;
  std::optional<inner> Maybe;
  std::vector<inner> Many;
};

// One function serves the single, the optional and the listed record. It names only its own
// member; the reader puts the path in front, as in outer.one.name.
void readInner(jsonutil::Reader& r, inner& out) { r.Text("name", out.Name); }
// No call is followed by a check: a wrong type in one field does not keep the later ones from
// being read, and DecodeRecord reports the error at the end.
void readOuter(jsonutil::Reader& r, outer& out) {
  r.Text("text", out.Text);
  r.OptText("opt", out.Opt);
  r.OptBool("flag", out.Flag);
  r.TextList("list", out.List);
  r.Record("one", out.One, &readInner);
  r.OptRecord("maybe", out.Maybe, &readInner);
  r.RecordList("many", out.Many, &readInner);
}

TEST(JsonReader, ReadsEveryKindOfField) {
  outer o;
  // "TEXT" and "Name" are matched without regard to case, a null list entry becomes an empty
  // string or a default record, and the unknown member is passed over.
  auto r = jsonutil::DecodeRecord(R"({"TEXT":"t","opt":"","flag":false,"list":["a",null],"one":{"Name":"n"},
                                       "maybe":{},"many":[{"name":"x"},null],"unknown":[1,{}]})",
                                  "outer", o, &readOuter);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(o.Text, "t");
  EXPECT_EQ(o.Opt, "");
  EXPECT_EQ(o.Flag, false);
  EXPECT_EQ(o.List, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(o.One.Name, "n");
  ASSERT_TRUE(o.Maybe);
  EXPECT_EQ(o.Maybe->Name, "");
  ASSERT_EQ(o.Many.size(), 2u);
  EXPECT_EQ(o.Many[0].Name, "x");

  outer nothing;
  ASSERT_TRUE(jsonutil::DecodeRecord(R"({"text":null,"opt":null,"maybe":null})", "outer", nothing, &readOuter));
  EXPECT_EQ(nothing.Opt, std::nullopt);
  EXPECT_EQ(nothing.Maybe.has_value(), false);
  ASSERT_TRUE(jsonutil::DecodeRecord("null", "outer", nothing, &readOuter));
}

// A path holds field names but no list positions, so a bad name in the first entry of "many" is
// reported as outer.many.name. A wrong container names the list type ([]string), a wrong entry the
// type of the entry (string).
TEST(JsonReader, WrongTypesNameTheFieldPath) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type outer"},
      {R"("x")", "json: cannot unmarshal string into value of type outer"},
      {R"({"text":1})", "json: cannot unmarshal number into field outer.text of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field outer.flag of type bool"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field outer.list of type []string"},
      {R"({"list":["a",{}]})", "json: cannot unmarshal object into field outer.list of type string"},
      {R"({"one":[]})", "json: cannot unmarshal array into field outer.one of type object"},
      {R"({"one":{"name":true}})", "json: cannot unmarshal bool into field outer.one.name of type string"},
      {R"({"maybe":{"name":{}}})", "json: cannot unmarshal object into field outer.maybe.name of type string"},
      {R"({"many":{}})", "json: cannot unmarshal object into field outer.many of type []object"},
      {R"({"many":[1]})", "json: cannot unmarshal number into field outer.many of type object"},
      {R"({"many":[{"name":2}]})", "json: cannot unmarshal number into field outer.many.name of type string"},
      // the first error is the result; reading goes on after it
      {R"({"text":1,"flag":2})", "json: cannot unmarshal number into field outer.text of type string"},
      {R"({"text":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    outer o;
    auto r = jsonutil::DecodeRecord(c.text, "outer", o, &readOuter);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A failed decode leaves the record partly filled: "text" is refused, yet "flag" after it is
  // stored.
  outer o;
  ASSERT_FALSE(jsonutil::DecodeRecord(R"({"text":1,"flag":true})", "outer", o, &readOuter));
  EXPECT_EQ(o.Flag, true);
}

// "name" finds the exact member although "NAME" stands before it. "nAmE" has no exact match and
// gets the first that differs only in case, "NAME". A name that is not there, or a value that is
// no object, gives a null pointer.
TEST(JsonReader, MemberNamesMatchExactlyFirst) {
  auto j = jsonutil::ParseDocument(R"({"NAME":"upper","name":"exact","Name":"mixed"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonutil::Member(*j, "name")->get<std::string>(), "exact");
  EXPECT_EQ(jsonutil::Member(*j, "nAmE")->get<std::string>(), "upper");
  EXPECT_EQ(jsonutil::Member(*j, "other"), nullptr);
  EXPECT_EQ(jsonutil::Member(Json::array(), "name"), nullptr);
}

}  // namespace
}  // namespace ks
