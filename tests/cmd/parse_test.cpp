// The command-line grammar: flags, positional arguments, error texts and value kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/flags.h"

namespace ks::cmd {
namespace {

// A compact rendering of everything a parse produced, to compare against a table.
std::string summary(const flags& f, const parsedArgs& p) {
  std::string s = "pos=[";
  for (size_t i = 0; i < p.positional.size(); ++i) s += (i ? "," : "") + quote(p.positional[i]);
  s += "]";
  auto text = [&](const char* name, const flagVal& v) {
    if (v.changed) s += std::string(" ") + name + "=" + quote(v.val);
  };
  text("description", f.description);
  if (f.reboot) s += " reboot";
  text("reboot-policy", f.rebootPolicy);
  text("provider", f.provider);
  text("machine-name", f.machineName);
  if (f.machineMetadata.val) s += " metadata={" + f.machineMetadata.String() + "}";
  text("azure-subscription-id", f.azureSubscriptionID);
  text("azure-subscription-name", f.azureSubscriptionName);
  text("azure-resource-group-name", f.azureResourceGroupName);
  if (!f.proxyConfig.HTTPProxy.empty()) s += " http-proxy=" + quote(f.proxyConfig.HTTPProxy);
  if (!f.proxyConfig.HTTPSProxy.empty()) s += " https-proxy=" + quote(f.proxyConfig.HTTPSProxy);
  if (!f.proxyConfig.NoProxy.empty()) s += " no-proxy=" + quote(f.proxyConfig.NoProxy);
  if (p.help) s += " help";
  if (p.version) s += " version";
  return s;
}

// The summary of a successful parse, or "error: <text>".
std::string parse(const std::vector<std::string>& args, bool withVersion = true) {
  flags f;
  parsedArgs p;
  errors::Status st = parseArgs(args, withVersion, f, p);
  if (!st) return "error: " + errors::Text(st.error());
  return summary(f, p);
}

struct parseCase {
  std::vector<std::string> args;
  std::string want;
};

TEST(Parse, Rules) {
  const std::vector<parseCase> cases = {
      {{}, "pos=[]"},
      {{"KEY"}, R"(pos=["KEY"])"},
      {{"KEY", "p1", "p2"}, R"(pos=["KEY","p1","p2"])"},
      {{""}, R"(pos=[""])"},
      {{"-", "KEY"}, R"(pos=["-","KEY"])"},
      // separate value or "="; a text flag takes the next argument whatever it looks like
      {{"--description", "d", "KEY"}, R"(pos=["KEY"] description="d")"},
      {{"--description=d", "KEY"}, R"(pos=["KEY"] description="d")"},
      {{"--description=", "KEY"}, R"(pos=["KEY"] description="")"},
      {{"--description", "", "KEY"}, R"(pos=["KEY"] description="")"},
      {{"--description=a=b", "KEY"}, R"(pos=["KEY"] description="a=b")"},
      {{"--description", "-h", "KEY"}, R"(pos=["KEY"] description="-h")"},
      {{"KEY", "--provider", "--machine-name", "x"}, R"(pos=["KEY","x"] provider="--machine-name")"},
      {{"--provider", "--", "KEY"}, R"(pos=["KEY"] provider="--")"},
      // switches take no separate value
      {{"--allow-reboot", "KEY"}, R"(pos=["KEY"] reboot)"},
      {{"KEY", "--allow-reboot", "false"}, R"(pos=["KEY","false"] reboot)"},
      {{"KEY", "--allow-reboot=false"}, R"(pos=["KEY"])"},
      {{"--allow-reboot", "--allow-reboot=0", "KEY"}, R"(pos=["KEY"])"},
      // interleaving
      {{"--description", "d", "KEY", "--provider", "AWS", "p1", "--metadata", "a=1", "p2", "--allow-reboot"},
       R"(pos=["KEY","p1","p2"] description="d" reboot provider="AWS" metadata={a=1})"},
      // "--" ends the flags
      {{"--", "-KEY", "--help", "--bogus"}, R"(pos=["-KEY","--help","--bogus"])"},
      {{"--reboot-policy", "NEVER", "--", "KEY", "--", "p"}, R"(pos=["KEY","--","p"] reboot-policy="NEVER")"},
      // the last occurrence wins
      {{"--provider", "a", "--provider", "b", "KEY"}, R"(pos=["KEY"] provider="b")"},
      {{"--metadata", "a=1", "--metadata", "b=2", "KEY"}, R"(pos=["KEY"] metadata={b=2})"},
      {{"--metadata", "a=1", "--metadata=", "KEY"}, R"(pos=["KEY"] metadata={a=1})"},
      // every flag reaches its field
      {{"--machine-name=m", "--azure-subscription-id", "i", "--azure-subscription-name", "n",
        "--azure-resource-group-name", "g", "--http-proxy", "h", "--https-proxy=s", "--no-proxy", "np", "K"},
       R"(pos=["K"] machine-name="m" azure-subscription-id="i" azure-subscription-name="n" )"
       R"(azure-resource-group-name="g" http-proxy="h" https-proxy="s" no-proxy="np")"},
      // help and version
      {{"-h"}, "pos=[] help"},
      {{"-hh"}, "pos=[] help"},
      {{"KEY", "--help"}, R"(pos=["KEY"] help)"},
      {{"--help", "--help=false", "KEY"}, R"(pos=["KEY"])"},
      {{"-h=false"}, "pos=[]"},
      {{"-h=1"}, "pos=[] help"},
      {{"--version"}, "pos=[] version"},
      {{"--version", "-h"}, "pos=[] help version"},
      // errors; parsing stops at the first
      {{"--bogus"}, "error: unknown flag: --bogus"},
      {{"KEY", "--bogus=1", "--other"}, "error: unknown flag: --bogus"},
      {{"--Description", "d"}, "error: unknown flag: --Description"},
      {{"-x"}, "error: unknown shorthand flag: 'x' in -x"},
      {{"-KEY"}, "error: unknown shorthand flag: 'K' in -KEY"},
      {{"-hxy"}, "error: unknown shorthand flag: 'x' in -xy"},
      {{"-h="}, "error: unknown shorthand flag: '=' in -="},
      {{"-\x01"}, "error: unknown shorthand flag: '\\x01' in -\x01"},
      {{"--help", "--bogus"}, "error: unknown flag: --bogus"},
      {{"KEY", "--description"}, "error: flag needs an argument: --description"},
      {{"--metadata"}, "error: flag needs an argument: --metadata"},
      {{"---x"}, "error: bad flag syntax: ---x"},
      {{"--=x"}, "error: bad flag syntax: --=x"},
      {{"--allow-reboot=yes", "--bogus"},
       "error: invalid argument \"yes\" for \"--allow-reboot\" flag: not a boolean value, use one of 1, t, T, "
       "TRUE, true, True, 0, f, F, FALSE, false, False"},
      {{"--metadata", "a=b=c", "KEY"},
       "error: invalid argument \"a=b=c\" for \"--metadata\" flag: invalid map format, should be \"a=b,c=d\" or a=b,c=d"},
      {{"--metadata=\"a\tb\""},
       "error: invalid argument \"\\\"a\\tb\\\"\" for \"--metadata\" flag: invalid map format, should be "
       "\"a=b,c=d\" or a=b,c=d"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += quote(a) + " ";
    EXPECT_EQ(parse(c.args), c.want) << "args: " << joined;
  }
}

TEST(Parse, RefusedSwitchValueNamesTheLongForm) {
  for (std::string arg : {"--help=maybe", "-h=maybe"}) {
    EXPECT_TRUE(parse({arg}).starts_with("error: invalid argument \"maybe\" for \"--help\" flag: ")) << parse({arg});
  }
  EXPECT_TRUE(parse({"k", "--allow-reboot=maybe"}).starts_with("error: invalid argument \"maybe\" for \"--allow-reboot\" flag: "));
}

TEST(Parse, VersionFlagExistsOnlyWithVersionText) {
  EXPECT_EQ(parse({"--version"}, false), "error: unknown flag: --version");
  EXPECT_EQ(parse({"--version"}, true), "pos=[] version");
}

TEST(Parse, SwitchValues) {
  for (std::string on : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parse({"--allow-reboot=" + on}), "pos=[] reboot") << on;
  for (std::string off : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parse({"--allow-reboot", "--allow-reboot=" + off}), "pos=[]") << off;
  for (std::string bad : {"", "yes", "on", "TRue", "2", " true"})
    EXPECT_TRUE(parse({"--allow-reboot=" + bad}).starts_with("error: invalid argument " + quote(bad) +
                                                               " for \"--allow-reboot\" flag: "))
        << bad;
}

TEST(Parse, PositionalIndexesPointIntoTheInput) {
  flags f;
  parsedArgs p;
  ASSERT_TRUE(parseArgs({"--provider", "AWS", "KEY", "--allow-reboot", "p1", "--", "p2"}, true, f, p));
  EXPECT_EQ(p.positional, (std::vector<std::string>{"KEY", "p1", "p2"}));
  EXPECT_EQ(p.positionalIndex, (std::vector<size_t>{2, 4, 6}));
}

TEST(Quote, Texts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Quote, Characters) {
  const std::vector<std::pair<unsigned char, std::string>> cases = {
      {'x', "'x'"}, {'\'', R"('\'')"}, {'"', "'\"'"}, {'\\', R"('\\')"},
      {0x01, R"('\x01')"}, {'\n', R"('\n')"}, {0xe9, "'\xc3\xa9'"}, {0x85, R"('\u0085')"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteChar(in), want) << int(in);
}

}  // namespace
}  // namespace ks::cmd
