// The JSON line format of the process-wide logger, and errors written through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "log/log.h"
#include "support/env.h"
#include "support/logcapture.h"

namespace ks::log {
namespace {

// Sets TZ for the lifetime of the object, and has the C library read it again on both ends.
class zone {
 public:
  explicit zone(const char* tz) : tz_("TZ", tz) { tzset(); }

 private:
  // Members are destroyed in reverse order: TZ is restored first, then read again.
  struct rereadOnExit {
    ~rereadOnExit() { tzset(); }
  } reread_;
  testsupport::ScopedEnv tz_;
};

// Collects what the logger writes while it exists.
class capture {
 public:
  std::vector<std::string> lines() {
    std::string all = logs_.Text();
    EXPECT_TRUE(all.empty() || all.back() == '\n');
    return logs_.Lines();
  }

 private:
  testsupport::LogCapture logs_;
};

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Format, BytesKeyOrderAndReservedNames) {
  zone utc("UTC");
  Fields fields{{"b", 1},         {"a", "x"},          {"time", "t"},  {"msg", "m"},
                {"level", "l"},   {"Z", true},         {"f", 1.5},     {"none", nullptr},
                {"list", {1, 2}}, {"request_id", "r"}};
  EXPECT_EQ(FormatEntry(Level::Info, "hello", fields, 0),
            R"({"Z":true,"a":"x","b":1,"f":1.5,"fields.level":"l","fields.msg":"m","fields.time":"t",)"
            R"("level":"info","list":[1,2],"msg":"hello","none":null,"request_id":"r",)"
            R"("time":"1970-01-01T00:00:00Z"})");
}

TEST(Format, LevelsAndEscaping) {
  zone utc("UTC");
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::Debug, "debug"}, {Level::Info, "info"}, {Level::Warning, "warning"}, {Level::Error, "error"}};
  for (const auto& [level, name] : levels)
    EXPECT_EQ(FormatEntry(level, "m", {}, 0), R"({"level":")" + name + R"(","msg":"m","time":"1970-01-01T00:00:00Z"})");

  EXPECT_EQ(FormatEntry(Level::Info, "<a&b>", {{"k<", "\"q\"\n\u00e9"}}, 0),
            R"({"k\u003c":"\"q\"\n)" "\u00e9" R"(","level":"info","msg":"\u003ca\u0026b\u003e",)"
            R"("time":"1970-01-01T00:00:00Z"})");
}

TEST(Format, NestedMapsSortedRecordsInFieldOrder) {
  zone utc("UTC");
  Json map = std::map<std::string, Json>{{"z", 1}, {"a", std::map<std::string, int>{{"y", 1}, {"b", 2}}}};
  Json record = Json::object();
  record["Zeta"] = 1;
  record["Alpha"] = Json::object({{"Inner", 2}, {"Earlier", 3}});
  std::string line = FormatEntry(Level::Debug, "m", {{"map", map}, {"record", record}}, 0);
  EXPECT_EQ(line,
            R"({"level":"debug","map":{"a":{"b":2,"y":1},"z":1},"msg":"m",)"
            R"("record":{"Zeta":1,"Alpha":{"Inner":2,"Earlier":3}},"time":"1970-01-01T00:00:00Z"})");
}

TEST(Format, RFC3339WithOffset) {
  struct tzCase {
    const char* tz;
    long long t;
    std::string want;
  };
  const std::vector<tzCase> cases = {
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      {"UTC", 1781494303, "2026-06-15T03:31:43Z"},
      {"<+0530>-5:30", 0, "1970-01-01T05:30:00+05:30"},
      {"<-03>3", 0, "1969-12-31T21:00:00-03:00"},
      {"<+01>-1", 1781494303, "2026-06-15T04:31:43+01:00"},
  };
  for (const auto& c : cases) {
    zone z(c.tz);
    EXPECT_EQ(RFC3339Local(c.t), c.want) << c.tz;
  }
}

// The signal handler's own writing of the time agrees with RFC3339Local, in every zone and on
// both sides of the epoch, leap days and the turn of a century included.
TEST(Format, DateTimeWithoutTheZoneDatabase) {
  for (const char* tz : {"UTC", "<+0530>-5:30", "<-03>3", "<+14>-14", "<-12>12"}) {
    zone z(tz);
    for (long long t : {0LL, -1LL, 951782400LL, 951868799LL, 4107542399LL, -2208988800LL, 1781494303LL, 253402300799LL}) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      localtime_r(&tt, &tm);
      char out[kDateTimeLen + 1] = {};
      ASSERT_TRUE(FormatDateTime(out, t, tm.tm_gmtoff) || tm.tm_year + 1900 > 9999) << tz << " " << t;
      if (tm.tm_year + 1900 > 9999) continue;
      EXPECT_EQ(std::string(out) + RFC3339Local(t).substr(kDateTimeLen), RFC3339Local(t)) << tz << " " << t;
    }
  }
  char untouched[kDateTimeLen + 1] = "unchanged";
  EXPECT_FALSE(FormatDateTime(untouched, 253402300800LL, 0));  // the year 10000
  EXPECT_FALSE(FormatDateTime(untouched, -62167219201LL, 0));  // the year -1
  EXPECT_STREQ(untouched, "unchanged");
}

TEST(Write, OneLinePerEntryParsedBack) {
  capture cap;
  Debug("first", {{"path", "/tmp/x"}});
  Info("second");
  Warning("third", {{"n", 3}});
  Error("fourth", {{"msg", "clash"}});
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, Json>> want = {
      {"debug", "first", {{"path", "/tmp/x"}}},
      {"info", "second", Json::object()},
      {"warning", "third", {{"n", 3}}},
      {"error", "fourth", {{"fields.msg", "clash"}}},
  };
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<Json> j = jsonutil::Parse(lines[i]);
    ASSERT_TRUE(j && j->is_object()) << lines[i];
    const auto& [level, msg, extra] = want[i];
    EXPECT_EQ((*j)["level"], level);
    EXPECT_EQ((*j)["msg"], msg);
    EXPECT_TRUE(std::regex_match((*j)["time"].get<std::string>(), rfc3339)) << lines[i];
    EXPECT_EQ(j->size(), 3 + extra.size());
    for (auto it = extra.begin(); it != extra.end(); ++it) EXPECT_EQ((*j)[it.key()], it.value());
  }
}

TEST(Write, LevelFilters) {
  capture cap;
  SetLevel(Level::Warning);
  Debug("no");
  Info("no");
  Warning("yes");
  Error("yes");
  EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(Write, ConcurrentEntriesStayWhole) {
  capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("entry", {{"thread", t}, {"pad", std::string(300, 'a' + t)}});
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) ASSERT_TRUE(jsonutil::Parse(l).has_value()) << l;
}

// ----- errors written to the log -----

class testProviderError final : public errors::ProviderError {
 public:
  explicit testProviderError(errors::Err orig) : orig_(std::move(orig)) {}
  std::string Text() const override { return "provider says no"; }
  std::string Code() const override { return "AccessDenied"; }
  std::string ProviderMessage() const override { return "no access"; }
  errors::Err OrigErr() const override { return orig_; }

 private:
  errors::Err orig_;
};

TEST(LogError, StructuredErrorCarriesItsContext) {
  capture cap;
  errors::Err e = errors::WithContext(errors::New("a<b", errors::Fields{{"k", 1}}), "b");
  errors::LogError(e);
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("error":"b: a\u003cb")"), std::string::npos) << lines[0];
  std::optional<Json> j = jsonutil::Parse(lines[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(keysOf(*j), (std::vector<std::string>{"error", "error_context", "level", "msg", "time"}));
  EXPECT_EQ((*j)["error"], "b: a<b");
  EXPECT_EQ((*j)["msg"], "b: a<b");
  EXPECT_EQ((*j)["level"], "error");
  const Json& ctx = (*j)["error_context"];
  EXPECT_EQ(keysOf(ctx), (std::vector<std::string>{"causes", "stack"}));
  ASSERT_EQ(ctx["causes"].size(), 2u);
  for (const Json& c : ctx["causes"])
    EXPECT_EQ(keysOf(c), (std::vector<std::string>{"Message", "Fields", "FuncName", "FileName", "Line", "Severity"}));
  const Json& outer = ctx["causes"][0];
  EXPECT_EQ(outer["Message"], "b");
  EXPECT_EQ(outer["Fields"], nullptr);
  EXPECT_EQ(outer["FuncName"], "LogError_StructuredErrorCarriesItsContext_Test.TestBody");
  EXPECT_EQ(outer["FileName"], "ks/log/log_test.cpp");
  EXPECT_TRUE(outer["Line"].is_number_integer());
  EXPECT_EQ(outer["Severity"], "error");
  EXPECT_EQ(ctx["causes"][1]["Fields"], Json({{"k", 1}}));
  auto rv = std::dynamic_pointer_cast<const errors::RVError>(e);
  EXPECT_EQ(ctx["stack"], Json(rv->Stack()));
  EXPECT_FALSE(ctx["stack"].empty());
}

TEST(LogError, ForeignErrorGivesOnlyItsText) {
  capture cap;
  errors::LogError(errors::Plain("plain & simple"));
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::optional<Json> j = jsonutil::Parse(lines[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(keysOf(*j), (std::vector<std::string>{"error", "level", "msg", "time"}));
  EXPECT_EQ((*j)["error"], "plain & simple");
  EXPECT_EQ((*j)["msg"], "plain & simple");
}

TEST(LogError, FieldTable) {
  auto provider = std::make_shared<testProviderError>(errors::Plain("underlying"));
  auto bareProvider = std::make_shared<testProviderError>(nullptr);
  struct fieldCase {
    errors::Err err;
    std::vector<std::string> keys;
    Json error;
  };
  const std::vector<fieldCase> cases = {
      {errors::WithContext(provider, "calling"), {"aws_error_code", "aws_error_message", "error", "error_context"},
       "calling: provider says no"},
      {errors::New("x"), {"error", "error_context"}, "x"},
      {provider, {"aws_error_code", "aws_error_message", "error"}, "underlying"},
      {bareProvider, {"aws_error_code", "aws_error_message", "error"}, "provider says no"},
      {errors::Plain("p"), {"error"}, "p"},
      {nullptr, {"error"}, nullptr},
  };
  for (const auto& c : cases) {
    errors::Fields f = errors::buildLogFields(c.err, errors::GetMergedFieldsContext);
    std::vector<std::string> keys;
    for (const auto& [k, v] : f) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << errors::Text(c.err);
    EXPECT_EQ(f.at("error"), c.error);
    if (f.contains("aws_error_code")) {
      EXPECT_EQ(f.at("aws_error_code"), "AccessDenied");
      EXPECT_EQ(f.at("aws_error_message"), "no access");
    }
    if (f.contains("error_context")) {
      EXPECT_EQ(keysOf(f.at("error_context")), (std::vector<std::string>{"fields", "stack"}));
    }
  }
}

}  // namespace
}  // namespace ks::log
