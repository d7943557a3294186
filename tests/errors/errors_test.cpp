// Error chains: texts, causes, fields, one trace per chain, and call sites.
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "errors/trace.h"

namespace ks {
namespace client {
struct APIConfig {
  // The error is made on the same source line as __LINE__, so the number returned is the one the
  // recorded call site must match; makeNew, withLambda and wrapForeign do likewise. Without
  // noinline the function could lose the frame of its own that the trace checks look for.
  [[gnu::noinline]] std::pair<errors::Err, int> Get() const { return {errors::New("get failed"), __LINE__}; }
};
}  // namespace client

namespace vm {
[[gnu::noinline]] std::pair<errors::Err, int> makeNew() { return {errors::New("a"), __LINE__}; }

[[gnu::noinline]] std::pair<errors::Err, int> withLambda() {
  // The lambda must keep its own frame too, since the test expects its name in the cause and in
  // the trace.
  auto f = []() __attribute__((noinline)) { return std::pair{errors::New("from lambda"), __LINE__}; };
  return f();
}

[[gnu::noinline]] std::pair<errors::Err, int> wrapForeign(const errors::Err& foreign) {
  return {errors::WithContext(foreign, "b"), __LINE__};
}

// Makes an error `depth` frames below the caller.
[[gnu::noinline]] errors::Err deep(int depth) {
  // deep(40) calls itself down to depth 1, so 40 of its frames are live when New captures the
  // trace.
  if (depth <= 1) return errors::New("deep");
  errors::Err e = deep(depth - 1);
  asm volatile("" ::: "memory");  // keeps the recursion a real call
  return e;
}
}  // namespace vm

namespace errors {
namespace {

// Gives null for an error that is not an RVError, which the ListToError test uses to tell the two
// kinds apart.
std::shared_ptr<const RVError> rv(const Err& e) { return std::dynamic_pointer_cast<const RVError>(e); }

TEST(New, OneCauseAtTheCallSiteAndTraceFromNew) {
  auto [e, line] = vm::makeNew();
  auto r = rv(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Text(), "a");
  ASSERT_EQ(r->Causes().size(), 1u);
  const Cause& c = r->Causes()[0];
  EXPECT_EQ(c.Message, "a");
  EXPECT_FALSE(c.Fields.has_value());
  EXPECT_EQ(c.Severity, "error");
  EXPECT_EQ(c.FuncName, "makeNew");
  // The folder comes from the namespace of the calling function and only the last part from the
  // source path: ks::vm in errors_test.cpp gives ks/vm/errors_test.cpp, although the source lies
  // in tests/errors.
  EXPECT_EQ(c.FileName, "ks/vm/errors_test.cpp");
  EXPECT_EQ(c.Line, line);
  EXPECT_EQ(r->RootError(), nullptr);
  EXPECT_EQ(r->Unwrap(), nullptr);
  ASSERT_GE(r->Stack().size(), 2u);
  // Only the prefix is compared, because the line inside New is not known here.
  EXPECT_TRUE(r->Stack()[0].starts_with("ks/errors/errors.cpp(New):")) << r->Stack()[0];
  EXPECT_EQ(r->Stack()[1], "ks/vm/errors_test.cpp(makeNew):" + std::to_string(line));
}

TEST(New, MemberFunctionsAndLambdasKeepTheirEnclosingNames) {
  auto [m, mLine] = client::APIConfig{}.Get();
  EXPECT_EQ(rv(m)->Causes()[0].FuncName, "APIConfig.Get");
  EXPECT_EQ(rv(m)->Causes()[0].FileName, "ks/client/errors_test.cpp");
  EXPECT_EQ(rv(m)->Stack()[1], "ks/client/errors_test.cpp(APIConfig.Get):" + std::to_string(mLine));

  auto [l, lLine] = vm::withLambda();
  // A lambda is named after the function around it plus a number, the first being func1.
  EXPECT_EQ(rv(l)->Causes()[0].FuncName, "withLambda.func1");
  EXPECT_EQ(rv(l)->Causes()[0].Line, lLine);
  EXPECT_EQ(rv(l)->Stack()[1], "ks/vm/errors_test.cpp(withLambda.func1):" + std::to_string(lLine));
}

TEST(New, FieldsAreKept) {
  Err e = New("x", Fields{{"path", "/etc/os-release"}, {"n", 3}});
  ASSERT_TRUE(rv(e)->Causes()[0].Fields.has_value());
  // The keys stand in another order than in the call to New, so equality must not depend on
  // insertion order.
  EXPECT_EQ(*rv(e)->Causes()[0].Fields, (Fields{{"n", 3}, {"path", "/etc/os-release"}}));
  EXPECT_EQ(Text(e), "x");  // fields never reach the text
}

TEST(WithContext, WrappingAnRVErrorAddsOuterLayersOnly) {
  Err inner = New("a", Fields{{"k", 2}});
  Err once = WithContext(inner, "b");
  Err twice = WithContext(once, "c", Fields{{"j", 1}});
  // once is wrapped a second time, so a WithContext that changed its argument would show up in
  // these texts or in the cause counts below.
  Err sibling = WithContext(once, "d");
  EXPECT_EQ(Text(twice), "c: b: a");
  EXPECT_EQ(Text(sibling), "d: b: a");
  ASSERT_EQ(rv(twice)->Causes().size(), 3u);
  EXPECT_EQ(rv(twice)->Causes()[0].Message, "c");
  // TEST generates a class named suite_test_Test whose TestBody holds this code, so renaming the
  // test changes the expected name. The anonymous namespace around it leaves no mark.
  EXPECT_EQ(rv(twice)->Causes()[0].FuncName, "WithContext_WrappingAnRVErrorAddsOuterLayersOnly_Test.TestBody");
  EXPECT_EQ(rv(twice)->Causes()[0].Severity, "error");
  EXPECT_EQ(rv(twice)->Causes()[2].Message, "a");
  EXPECT_EQ(rv(inner)->Causes().size(), 1u);
  EXPECT_EQ(rv(once)->Causes().size(), 2u);
  // one trace per chain, shared by every wrapping
  EXPECT_EQ(rv(twice)->trace(), rv(inner)->trace());
  EXPECT_EQ(rv(sibling)->trace(), rv(inner)->trace());
  // The chain began with New, so there is no foreign error to report as the root.
  EXPECT_EQ(rv(twice)->RootError(), nullptr);
}

TEST(WithContext, WrappingAForeignErrorMakesItTheRoot) {
  Err foreign = Plain("x");
  auto [e, line] = vm::wrapForeign(foreign);
  auto r = rv(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Text(), "b: x");
  ASSERT_EQ(r->Causes().size(), 2u);
  EXPECT_EQ(r->Causes()[0].FuncName, "wrapForeign");
  EXPECT_EQ(r->Causes()[0].Line, line);
  EXPECT_EQ(r->Causes()[0].Severity, "error");
  // A foreign error has no recorded call site, so its cause carries the message alone, even with
  // an empty severity, while the wrapping layer has all of them.
  const Cause& bare = r->Causes()[1];
  EXPECT_EQ(bare.Message, "x");
  EXPECT_FALSE(bare.Fields.has_value());
  EXPECT_EQ(bare.FuncName, "");
  EXPECT_EQ(bare.FileName, "");
  EXPECT_EQ(bare.Line, 0);
  EXPECT_EQ(bare.Severity, "");
  EXPECT_EQ(r->RootError(), foreign);
  EXPECT_EQ(r->Unwrap(), foreign);
  EXPECT_EQ(As<PlainError>(e), foreign);
  ASSERT_GE(r->Stack().size(), 2u);
  // The foreign error brings no trace, so the first WithContext captures one, and entry 0 names it
  // instead of New.
  EXPECT_TRUE(r->Stack()[0].starts_with("ks/errors/errors.cpp(WithContext):")) << r->Stack()[0];
  EXPECT_EQ(r->Stack()[1], "ks/vm/errors_test.cpp(wrapForeign):" + std::to_string(line));

  // wrapping again keeps that root and trace
  Err again = WithContext(e, "c");
  EXPECT_EQ(Text(again), "c: b: x");
  EXPECT_EQ(rv(again)->RootError(), foreign);
  EXPECT_EQ(rv(again)->trace(), r->trace());
}

TEST(ListToError, Texts) {
  EXPECT_EQ(ListToError({}), nullptr);
  const std::vector<std::pair<std::vector<Err>, std::string>> cases = {
      {{Plain("x")}, "[x]"},
      {{Plain("x"), Plain("y")}, "[x, y]"},
      {{WithContext(Plain("x"), "b"), New("y")}, "[b: x, y]"},
  };
  for (const auto& [errs, want] : cases) {
    Err e = ListToError(errs);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Text(), want);
    // The elements survive only as text: even a list holding RVErrors gives a result without
    // causes or trace.
    EXPECT_EQ(rv(e), nullptr);  // a plain error
  }
}

TEST(Fields, MergedFieldsPreferTheOuterCause) {
  // The inner k=2 is overridden by the outer k=1, j=3 comes through from the innermost cause, and
  // the middle layer adds nothing.
  Err e = WithContext(WithContext(New("a", Fields{{"k", 2}, {"j", 3}}), "b"), "c", Fields{{"k", 1}});
  EXPECT_EQ(rv(e)->GetMergedFields(), (Fields{{"j", 3}, {"k", 1}}));

  Fields merged = rv(e)->GetMergedFieldsContext();
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at("fields"), (Json{{"j", 3}, {"k", 1}}));
  EXPECT_EQ(merged.at("stack"), Json(rv(e)->Stack()));

  Fields ctx = rv(e)->GetContext();
  ASSERT_EQ(ctx.size(), 2u);
  ASSERT_EQ(ctx.at("causes").size(), 3u);
  EXPECT_EQ(ctx.at("causes")[0]["Message"], "c");
  // The middle layer was made without fields, which shows as a JSON null and not as an empty
  // object.
  EXPECT_EQ(ctx.at("causes")[1]["Fields"], nullptr);
  EXPECT_EQ(ctx.at("stack"), Json(rv(e)->Stack()));
  EXPECT_EQ(GetContext(*rv(e)), ctx);
  EXPECT_EQ(GetMergedFieldsContext(*rv(e)), merged);
}

TEST(Fields, AddAndExtendLeaveTheOriginalUnchanged) {
  const Fields absent;
  Fields added = absent.Add("a", 1);
  EXPECT_TRUE(absent.empty());
  EXPECT_EQ(added, (Fields{{"a", 1}}));

  const Fields base{{"a", 1}, {"b", 2}};
  Fields replaced = base.Add("a", "x");
  EXPECT_EQ(replaced, (Fields{{"a", "x"}, {"b", 2}}));
  // On a shared key the argument wins, so b goes from 2 to 3, while a is kept and c is added.
  Fields extended = base.Extend(Fields{{"b", 3}, {"c", 4}});
  EXPECT_EQ(extended, (Fields{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(base, (Fields{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(absent.Extend(base), base);
}

// ----- frames -----

TEST(Frames, QualifiedNames) {
  // Namespaces are joined by slashes and a dot sets off the type and function, as in
  // ks/client.APIConfig.Get. Return types, parameters, template arguments, anonymous namespaces
  // and clone suffixes drop out. A lambda's number after the # becomes the func suffix, and one
  // without a number counts as func1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ks::vm::getAWSInstanceMetadata()", "ks/vm.getAWSInstanceMetadata"},
      {"ks::errors::Err ks::vm::getAWSInstanceMetadata(const std::string&)", "ks/vm.getAWSInstanceMetadata"},
      {"ks::client::APIConfig::Get(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > const&) const",
       "ks/client.APIConfig.Get"},
      {"ks::client::APIConfig::Get(...) const", "ks/client.APIConfig.Get"},
      {"ks::vm::withLambda()::{lambda()#1}::operator()() const", "ks/vm.withLambda.func1"},
      {"ks::vm::withLambda()::{lambda(int)#2}::operator()(int) const", "ks/vm.withLambda.func2"},
      {"ks::vm::withLambda()::<lambda()>", "ks/vm.withLambda.func1"},
      {"void ks::helpers::run<int>(int)", "ks/helpers.run"},
      {"ks::machine::Request::~Request()", "ks/machine.Request.~Request"},
      {"ks::a::b::c::fn()", "ks/a/b/c.fn"},
      {"ks::(anonymous namespace)::helper(int)", "ks.helper"},
      {"void ks::{anonymous}::helper(int)", "ks.helper"},
      {"ks::client::APIConfig::Get() const [clone .isra.0]", "ks/client.APIConfig.Get"},
      {"ks::vm::f(int) [clone .constprop.0] [clone .cold]", "ks/vm.f"},
      {"T ks::vm::g(T) [with T = int]", "ks/vm.g"},
      {"testing::Test::Run()", "testing.Test.Run"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QualifiedName(in), want) << in;
}

TEST(Frames, ContextFromQualifiedName) {
  struct ctxCase {
    std::string qualified, path;
    long long line;
    std::string fileName, funcName, text;
  };
  const std::vector<ctxCase> cases = {
      {"a/b/pkg.Run", "/src/a/b/pkg/run.src", 42, "a/b/pkg/run.src", "Run", "a/b/pkg/run.src(Run):42"},
      {"tool.start", "tool/start.src", 7, "tool.start/tool/start.src", "start", "tool.start/tool/start.src(start):7"},
      {"ks/client.APIConfig.Get", "/w/src/client/client.cpp", 9, "ks/client/client.cpp", "APIConfig.Get",
       "ks/client/client.cpp(APIConfig.Get):9"},
      {"ks/vm.f", "aws.cpp", 1, "ks/vm/aws.cpp", "f", "ks/vm/aws.cpp(f):1"},
      {"main", "/src/main.cpp", 3, "", "", "():0"},
      {"a/b/main", "/src/main.cpp", 3, "", "", "():0"},
      {"", "", 0, "", "", "():0"},
  };
  for (const auto& c : cases) {
    FrameContext got = getContext(c.qualified, c.path, c.line);
    EXPECT_EQ(got.fileName, c.fileName) << c.qualified;
    EXPECT_EQ(got.funcName, c.funcName) << c.qualified;
    EXPECT_EQ(formatContext(got), c.text) << c.qualified;
  }
}

TEST(Frames, UnresolvableFramesRenderEmpty) {
  EXPECT_EQ(formatContext(resolveFrame(nullptr)), "():0");
  // No code is mapped at so low an address, so the lookup finds nothing and must give the same
  // empty frame as null.
  EXPECT_EQ(formatContext(resolveFrame(reinterpret_cast<const void*>(0x10))), "():0");
  // every captured address but the outermost is rendered
  Trace t({reinterpret_cast<const void*>(0x10), reinterpret_cast<const void*>(0x20),
           reinterpret_cast<const void*>(0x30)});
  EXPECT_EQ(t.Frames(), (std::vector<std::string>{"():0", "():0"}));
  // Leaving out the outermost address must also work when there is none to leave out.
  EXPECT_TRUE(Trace({}).Frames().empty());
}

TEST(Frames, DeepChainsKeep31Entries) {
  Err e = vm::deep(40);
  const auto& stack = rv(e)->Stack();
  // As the outermost captured address is not rendered, 31 entries mean 32 captured ones. Entry 0
  // is New and the other 30 are frames of deep, so with 40 of them live the trace ends before it
  // reaches the test body.
  ASSERT_EQ(stack.size(), 31u);
  EXPECT_TRUE(stack[0].starts_with("ks/errors/errors.cpp(New):"));
  for (size_t i = 1; i < stack.size(); ++i) EXPECT_TRUE(stack[i].starts_with("ks/vm/errors_test.cpp(deep):")) << i;

  // a shallow chain ends with the frame inside the thread's start-up, which is left out
  auto [shallow, line] = vm::makeNew();
  // Fewer than 31 entries shows that the trace ended by itself and was not cut at the limit.
  EXPECT_LT(rv(shallow)->Stack().size(), 31u);
}

}  // namespace
}  // namespace errors
}  // namespace ks
