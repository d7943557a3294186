/*
 * Checks how the package manager of a Linux host is chosen and how the agent package is
 * downloaded, verified and installed. The first tests feed os-release texts and a fake search path
 * to GetPackageManager. The next ones run VerifySignature and ReadPublicKeyFile on keys generated
 * for the tests. ManagerTest then joins the steps, with a loopback server in place of the download
 * host and scripts in place of dpkg and rpm. Several tests point TMPDIR at a folder of their own
 * and list it afterwards, so whatever creates temporary files has to run before that or be allowed
 * for in the count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <tuple>

#include "linux/linux.h"
#include "support/env.h"
#include "support/fakebin.h"
#include "support/fs.h"
#include "support/gpg.h"
#include "support/logcapture.h"
#include "support/servers.h"

namespace ks::linux {
namespace {

using testsupport::FakeBin;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::SigningKey;
using testsupport::StaticServer;
using testsupport::TempDir;

const std::string fixtures = std::string(KS_FIXTURES_DIR) + "/os-release/";

enum Kind { None, Deb, Rpm };

// An error and an empty pointer both come out as None. A test that must tell them apart has to
// look at the result itself, as the one for an oversized os-release file does.
Kind kindOf(const errors::Result<std::unique_ptr<PackageManager>>& r) {
  if (!r) return None;
  const auto& m = *r;
  if (!m) return None;
  if (dynamic_cast<debManager*>(m.get())) return Deb;
  if (dynamic_cast<rpmManager*>(m.get())) return Rpm;
  return None;
}

TEST(GetPackageManager, RealOsReleaseFiles) {
  struct Case {
    std::string file;
    Kind want;
  } cases[] = {
      {"ubuntu-22.04", Deb}, {"ubuntu-24.04", Deb}, {"debian-12", Deb},         {"amazon-linux-2", Rpm},
      {"amazon-linux-2023", Rpm}, {"rhel-9", Rpm}, {"rocky-9", Rpm},          {"almalinux-9", Rpm},
      {"centos-7", Rpm},     {"fedora-40", Rpm},    {"sles-15-sp5", Rpm},
      // Neither family: the search path decides, and it holds neither program.
      {"opensuse-leap-15.5", None}, {"alpine-3.23", None}, {"arch", None},
  };
  // No program is added to the search path, so a Deb or Rpm answer below can come only from the
  // text of the file.
  FakeBin bin(true);
  for (const auto& c : cases) {
    Settings s;
    s.osRelease = fixtures + c.file;
    EXPECT_EQ(kindOf(GetPackageManager(s)), c.want) << c.file;
  }
}

// Case is ignored, and "Red Hat" matches with one space or none but not with two. Zero bytes and
// bytes that are not UTF-8 do not stop the search, though a zero byte inside a word breaks the
// match.
TEST(FamilyOfOsRelease, Texts) {
  using F = PackageFamily;
  // The texts with zero bytes pass their length of 11, because a string built from a plain literal
  // ends at the first zero; the one that starts with two of them would be empty.
  struct Case {
    std::string text;
    F want;
  } cases[] = {
      {"NAME=\"Red Hat Enterprise Linux\"\n", F::Rpm}, {"ID=redhat\n", F::Rpm},   {"ID=\"red  hat\"\n", F::Unknown},
      {"ID=DEBIAN", F::Deb},                           {"ID=sles\nID_LIKE=ubuntu\n", F::Deb},  // Debian first
      {std::string("ID=ub\0untu\n", 11), F::Unknown}, {std::string("\0\0ID=fedora", 11), F::Rpm},
      {"", F::Unknown},                                {"ID=\xff\xfe amazon", F::Rpm},
  };
  for (const auto& c : cases) EXPECT_EQ(FamilyOfOsRelease(c.text), c.want) << c.text;
}

// A file that names a family outweighs the search path: "both" gives Deb even where only rpm is
// installed. A missing file is no error but leaves the choice to the path, where dpkg is preferred
// to rpm.
TEST(GetPackageManager, SearchPathDecidesWithoutAMatchingFile) {
  TempDir d;
  testsupport::WriteFile(d / "both", "ID=debian\nID_LIKE=\"rhel fedora\"\n");
  struct Case {
    std::string osRelease;
    std::vector<std::string> programs;
    Kind want;
  } cases[] = {
      {d / "missing", {"dpkg", "rpm"}, Deb},
      {d / "missing", {"rpm"}, Rpm},
      {fixtures + "opensuse-leap-15.5", {"rpm"}, Rpm},
      {fixtures + "arch", {"dpkg"}, Deb},
      {d / "missing", {}, None},
      {d / "both", {"rpm"}, Deb},  // the Debian pattern is tried first
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a program added for one case is not found in the next.
    FakeBin bin(true);
    for (const auto& p : c.programs) bin.Add(p);
    Settings s;
    s.osRelease = c.osRelease;
    EXPECT_EQ(kindOf(GetPackageManager(s)), c.want) << c.osRelease << " " << c.programs.size();
  }
}

TEST(GetPackageManager, LongLinesInOsReleaseAreSearchedWithoutCrashing) {
  TempDir d;
  // As long as a line can be within the file's size limit.
  const std::string longLine = "PRETTY_NAME=\"" + std::string(osReleaseLimit - 100, 'x') + "\"\n";
  // The long line takes 65,451 bytes (13 for the key and opening quote, 65,436 of filler, 2 for
  // the end). The 100 bytes held back leave room for the line added here, which brings this file
  // to 65,461, below the limit of 65,536.
  testsupport::WriteFile(d / "deb", longLine + "ID=Ubuntu\n");
  testsupport::WriteFile(d / "rpm", longLine + "ID_LIKE=\"RedHat\"\n");
  testsupport::WriteFile(d / "none", longLine + "ID=arch\n");
  FakeBin bin(true);
  struct Case {
    std::string file;
    Kind want;
  } cases[] = {{"deb", Deb}, {"rpm", Rpm}, {"none", None}};
  for (const auto& c : cases) {
    Settings s;
    s.osRelease = d / c.file;
    EXPECT_EQ(kindOf(GetPackageManager(s)), c.want) << c.file;
  }
}

TEST(GetPackageManager, OsReleaseLargerThanItsLimitIsAnError) {
  TempDir d;
  // The first line is 10 bytes long, so this file is exactly as large as the limit, which is still
  // allowed; "huge" is 10 bytes over.
  testsupport::WriteFile(d / "fits", "ID=debian\n" + std::string(osReleaseLimit - 10, '#'));
  testsupport::WriteFile(d / "huge", "ID=debian\n" + std::string(osReleaseLimit, '#'));
  FakeBin bin(true);
  Settings s;
  s.osRelease = d / "fits";
  EXPECT_EQ(kindOf(GetPackageManager(s)), Deb);
  // The first line of this file would be enough to choose Deb. It is refused all the same, so an
  // oversized file is not simply cut off and searched.
  s.osRelease = d / "huge";
  auto m = GetPackageManager(s);
  ASSERT_FALSE(m);
  EXPECT_EQ(errors::Text(m.error()),
            "the os-release file " + s.osRelease + " is larger than the limit of 65536 bytes");
}

// Pins the values used when nothing is overridden. ManagerTest serves the same paths from its own
// server and replaces only the host.
TEST(Settings, PackageAddresses) {
  EXPECT_EQ(pkgDebUrl(), "https://ec2-downloads-windows.s3.amazonaws.com/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb");
  EXPECT_EQ(pkgRpmUrl(), "https://ec2-downloads-windows.s3.amazonaws.com/SSMAgent/latest/linux_amd64/amazon-ssm-agent.rpm");
  Settings s;
  EXPECT_EQ(s.osRelease, "/etc/os-release");
  EXPECT_EQ(s.keyring, EmbeddedKeyring());
}

// The keys this build embeds: the publisher's two keys from the repository's key file.
TEST(EmbeddedKeyring, HoldsThePublisherKeys) {
  // A GnuPG home of its own keeps the user's keyrings and settings out of the result. gpg warns
  // about a home that others can enter, hence the mode 0700.
  TempDir home;
  ::chmod(home.path().c_str(), 0700);
  testsupport::WriteFile(home / "k.gpg", std::string(EmbeddedKeyring()));
  // With colon output each fingerprint stands on a line that starts with fpr. The status of a
  // pipeline is that of its last command, here grep, so zero means that at least one such line was
  // found.
  std::string cmd = "gpg --batch --homedir '" + home.path() + "' --with-colons --show-keys '" + home / "k.gpg" +
                    "' 2>/dev/null | grep '^fpr' > '" + home / "fpr" + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string fprs = testsupport::ReadFile(home / "fpr");
  // The fingerprints are known only for the repository's key file. A build that embeds another
  // file is asked just for some key.
  if (std::string(EmbeddedKeyringSource()).ends_with("keys/agent-signing-keys.asc")) {
    EXPECT_NE(fprs.find("1C5B395CBE5E74E2F1CA21592784DBF388D19D46"), std::string::npos);
    EXPECT_NE(fprs.find("4855A9E6833216D6A77D8FE451A8E050D0052E5D"), std::string::npos);
  } else {
    EXPECT_FALSE(fprs.empty());
  }
}

// Created at the first call and kept until the program ends, so all tests share one key. TMPDIR at
// that first call decides where its files go, which is why the fixture calls it early.
SigningKey& publisher() {
  static SigningKey key;
  return key;
}

// A sound key that the keyrings leave out, for the cases with an unknown signer. In the key file
// tests it plays the publisher's new key.
SigningKey& stranger() {
  static SigningKey key;
  return key;
}

// Nothing here unpacks the package, since dpkg and rpm are scripts. The bytes only have to be the
// same when they are signed and when they are checked.
const std::string package = std::string("!<arch>\ndebian-binary   ") + std::string(4096, 'x') + "control.tar.xz";
const std::string htmlPage = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code></Error>";

TEST(VerifySignature, AcceptsOnlyAGoodSignatureByACurrentPublisherKey) {
  ASSERT_TRUE(publisher().ok());
  ASSERT_TRUE(stranger().ok());
  // A key made and used in 2020 that expired after one year: its signature is mathematically
  // good, but the key is no longer valid.
  static SigningKey retired(1590969600 /* 2020-06-01 */, "1y");
  ASSERT_TRUE(retired.ok());
  // The retired key is put into the keyring so that its signature is refused for the expiry and
  // not as one by an unknown key. The stranger's key stays out for the opposite reason.
  std::string keyring = publisher().Keyring() + retired.Keyring();

  struct Case {
    std::string name, pkg, sig, keyring, reason;  // reason empty: accepted
  } cases[] = {
      {"good", package, publisher().Sign(package), keyring, ""},
      {"tampered package", package + "x", publisher().Sign(package), keyring, "the signature does not match"},
      {"html page as package", htmlPage, publisher().Sign(package), keyring, "the signature does not match"},
      {"html page as signature", package, htmlPage, keyring, "holds no OpenPGP signature"},
      {"another key", package, stranger().Sign(package), keyring, "not signed by a key of the agent publisher"},
      {"expired key", package, retired.Sign(package), keyring,
       "signed by a key that has expired; if the publisher has since replaced its key, put its current public key "
       "in a file and name that file in KS_AGENT_SIGNING_KEY_FILE"},
      {"no keys", package, publisher().Sign(package), "", "no signing keys"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Set before VerifySignature runs, so that its working files land in the folder listed at the
    // end. That list then holds the two files written below plus anything left behind.
    ScopedEnv env("TMPDIR", tmp.path());
    testsupport::WriteFile(tmp / "p.deb", c.pkg);
    testsupport::WriteFile(tmp / "p.deb.sig", c.sig);
    LogCapture logs;
    auto ok = VerifySignature(tmp / "p.deb", tmp / "p.deb.sig", c.keyring);
    if (c.reason.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << errors::Text(ok.error());
    } else {
      ASSERT_FALSE(ok) << c.name;
      // Looks for the reason as a part of the error, so the words around it may change without
      // breaking the test.
      EXPECT_NE(errors::Text(ok.error()).find(c.reason), std::string::npos) << c.name << ": " << errors::Text(ok.error());
    }
    auto left = testsupport::ListDir(tmp.path());
    EXPECT_EQ(left.size(), 2u) << c.name;  // gpgv's private directory is gone
  }
}

// gpgv alone reports an expired key's good signature as a success (exit status 0 with status
// EXPKEYSIG); the check above therefore reads the status lines rather than the exit status.
TEST(VerifySignature, GpgvAloneAcceptsAnExpiredKey) {
  static SigningKey retired(1590969600, "1y");
  TempDir tmp;
  testsupport::WriteFile(tmp / "kr.gpg", retired.Keyring());
  testsupport::WriteFile(tmp / "p", package);
  testsupport::WriteFile(tmp / "p.sig", retired.Sign(package));
  // The status lines go to standard output and into a file, apart from the messages for people on
  // standard error, which are dropped.
  std::string cmd = "gpgv --homedir '" + tmp.path() + "' --keyring '" + tmp / "kr.gpg" + "' --status-fd 1 '" +
                    tmp / "p.sig" + "' '" + tmp / "p" + "' > '" + tmp / "status" + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string status = testsupport::ReadFile(tmp / "status");
  EXPECT_NE(status.find("[GNUPG:] EXPKEYSIG "), std::string::npos) << status;
  EXPECT_NE(status.find("[GNUPG:] VALIDSIG "), std::string::npos) << status;
  // EXPKEYSIG comes in place of GOODSIG, while VALIDSIG is written as well. Neither VALIDSIG nor
  // the exit status is therefore enough to show that the key is still valid.
  EXPECT_EQ(status.find("[GNUPG:] GOODSIG "), std::string::npos) << status;
}

// The package managers end to end: loopback download, real gpgv, fake dpkg/rpm.
class ManagerTest : public ::testing::Test {
 protected:
  // The programs are called as "dpkg -i <path>", so the script finds the package in its second
  // argument. It has to copy what it sees, because the folder is gone once the install returns.
  // FAKE_EXIT lets a test make the install fail; without it the script ends with 0.
  void SetUp() override {
    // Each records what it installed and the mode and contents of the folder it came from.
    const std::string record = "cat \"$2\" > '" + tmpBin() + "/installed'; stat -c %a \"$(dirname \"$2\")\" > '" +
                               tmpBin() + "/dirmode'; ls -A \"$(dirname \"$2\")\" > '" + tmpBin() +
                               "/dirlist'; exit ${FAKE_EXIT:-0}";
    bin.Add("dpkg", record);
    bin.Add("rpm", record);
    // The script calls these tools by their bare names, so they have to be found on the search
    // path beside the fake programs.
    bin.Link("stat");
    bin.Link("dirname");
    bin.Link("ls");
  }
  std::string tmpBin() { return bin.dir().path(); }

  // Replaces the addresses and the keyring only. Other fields keep their defaults, so a test that
  // wants a further key file sets it on the returned value.
  Settings settings(const std::string& keyring) {
    Settings s;
    s.debURL = server.URL("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb");
    s.rpmURL = server.URL("/SSMAgent/latest/linux_amd64/amazon-ssm-agent.rpm");
    s.keyring = keyring;
    return s;
  }

  // The signing keys live in directories of their own; make them before TMPDIR points at the
  // folder that must end up empty.
  SigningKey& keys = (stranger(), publisher());
  // The order of these members matters, since they are built from top to bottom. The folder of bin
  // is made before TMPDIR changes and so lies outside the one that is checked, and tmpdir reads
  // the path of tmp, which must exist by then.
  FakeBin bin;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  StaticServer server;
  LogCapture logs;
};

TEST_F(ManagerTest, InstallsTheVerifiedFileAndRemovesIt) {
  // The two packages differ by the ending "rpm", so the copy left by the script shows that each
  // manager fetched its own file.
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb", package);
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb.sig", publisher().Sign(package));
  server.Serve("/SSMAgent/latest/linux_amd64/amazon-ssm-agent.rpm", package + "rpm");
  server.Serve("/SSMAgent/latest/linux_amd64/amazon-ssm-agent.rpm.sig", publisher().Sign(package + "rpm"));

  ASSERT_TRUE(debManager(settings(publisher().Keyring())).InstallSSMAgent());
  EXPECT_EQ(testsupport::ReadFile(tmpBin() + "/installed"), package);
  ASSERT_TRUE(rpmManager(settings(publisher().Keyring())).InstallSSMAgent());
  EXPECT_EQ(testsupport::ReadFile(tmpBin() + "/installed"), package + "rpm");

  // Installed from the private folder (0700) in which it was checked, which holds nothing else
  // of anyone's but the package and its signature.
  EXPECT_EQ(testsupport::ReadFile(tmpBin() + "/dirmode"), "700\n");
  // ls writes one name to a line when its output goes to a file, so counting line ends counts
  // entries. Each run overwrites these records; what is read here comes from the rpm run, the last
  // one.
  std::string listed = testsupport::ReadFile(tmpBin() + "/dirlist");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
  auto calls = bin.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string privateDir = tmp.path() + "/ks-installer-";
  // Each recorded call must have the form "dpkg -i
  // <tmp>/ks-installer-.../amazon-ssm-agent-....deb". Going up two levels from the file has to
  // give the temporary folder, so the package lies exactly one folder deep.
  for (auto [i, prefix, ext] : {std::tuple{0, "dpkg -i ", ".deb"}, std::tuple{1, "rpm -i ", ".rpm"}}) {
    ASSERT_TRUE(calls[i].starts_with(prefix + privateDir)) << calls[i];
    std::string path = calls[i].substr(std::string(prefix).size());
    EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), tmp.path()) << path;
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("amazon-ssm-agent-")) << path;
    EXPECT_TRUE(path.ends_with(ext)) << path;
  }
  EXPECT_EQ(logs.Entries("Installing RPM package from " + settings("").rpmURL).size(), 1u);
  // "dpkg -i " is 8 characters long, so cutting them off leaves the path. The DEB message names
  // the temporary file, whereas the RPM message above names the download address.
  EXPECT_EQ(logs.Entries("Installing DEB package " + calls[0].substr(8) + " ...").size(), 1u);
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

// Each case breaks one link of the chain: the download, the signature, the keys or the install
// program itself. Only in the last has the package passed the check, so only there does dpkg run,
// and the folder must be empty even then.
TEST_F(ManagerTest, RefusedOrFailedInstallLeavesNothingBehind) {
  const std::string deb = "/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb";
  struct Case {
    std::string name;
    std::optional<std::string> pkg, sig;  // nullopt: the server's 404 page
    bool useKeys;
    const char* fakeExit;
    std::string text;
    bool dpkgRuns;
  } cases[] = {
      {"tampered", package + "!", publisher().Sign(package), true, "0", "the signature does not match", false},
      {"other key", package, stranger().Sign(package), true, "0", "not signed by a key of the agent publisher", false},
      // An error page is reported as one: the signature is not fetched, gpgv does not run.
      {"error page for both", std::nullopt, std::nullopt, true, "0", "the server answered with HTTP status 404", false},
      {"error page as package", std::nullopt, publisher().Sign(package), true, "0",
       "the server answered with HTTP status 404", false},
      {"error page as signature", package, std::nullopt, true, "0",
       "downloading the agent package's signature: downloading http://", false},
      {"no keys built in", package, publisher().Sign(package), false, "0", "No agent signing keys", false},
      {"dpkg fails", package, publisher().Sign(package), true, "1", "exit status 1", true},
  };
  for (const auto& c : cases) {
    // A server for each case, so a file left out of this case is answered with 404 and not with
    // what an earlier case served.
    StaticServer srv;
    if (c.pkg) srv.Serve(deb, *c.pkg);
    if (c.sig) srv.Serve(deb + ".sig", *c.sig);
    ScopedEnv exitCode("FAKE_EXIT", c.fakeExit);
    Settings s = settings(c.useKeys ? publisher().Keyring() : "");
    s.debURL = srv.URL(deb);
    // The record of calls grows across cases. Removing it makes the count below stand for this
    // case alone.
    std::filesystem::remove(bin.recordPath());
    // The captured log also runs on from case to case; this offset marks where the present one
    // begins, so an earlier signature download is not mistaken for one made here.
    const std::size_t logged = logs.Text().size();
    auto ok = debManager(s).InstallSSMAgent();
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(errors::Text(ok.error()).find(c.text), std::string::npos) << c.name << ": " << errors::Text(ok.error());
    EXPECT_EQ(bin.Calls().size(), c.dpkgRuns ? 1u : 0u) << c.name;
    EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty()) << c.name;
    if (!c.pkg) {
      EXPECT_EQ(errors::Text(ok.error()), "downloading " + s.debURL + ": the server answered with HTTP status 404");
      EXPECT_EQ(logs.Text().substr(logged).find(".sig to temporary file"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ManagerTest, FailedDownloadLeavesNothingBehind) {
  Settings s = settings(publisher().Keyring());
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails. In the 404 cases above a server does answer.
  s.debURL = "http://127.0.0.1:1/amazon-ssm-agent.deb";
  auto ok = debManager(s).InstallSSMAgent();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(bin.Calls().empty());
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

// The operator's key file (KS_AGENT_SIGNING_KEY_FILE): armoured or binary keys, nothing else.
TEST(ReadPublicKeyFile, ArmouredOrBinaryKeys) {
  // The armoured text is reused with a carriage return put before every line feed, as in a file
  // saved with Windows line ends.
  TempDir dir;
  std::string armored = publisher().Armored();
  std::string crlf;
  for (char c : armored) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The keyring wanted is always binary: armoured blocks are decoded and joined in the order of
  // the file, and text around them is ignored. Half of an armoured key lacks its end line, while
  // the broken body has both marker lines but nothing between them that decodes to a key.
  struct Case {
    std::string name, content, want, error;  // error empty: `want` is the keyring read
  } cases[] = {
      {"armoured", armored, publisher().Keyring(), ""},
      {"armoured with CRLF line ends", crlf, publisher().Keyring(), ""},
      {"two armoured keys", "comment\n" + armored + "\n" + stranger().Armored(),
       publisher().Keyring() + stranger().Keyring(), ""},
      {"binary keyring", publisher().Keyring(), publisher().Keyring(), ""},
      {"html page", htmlPage, "", "holds no OpenPGP public key"},
      {"a signature is not a key", publisher().Sign(package), "", "holds no OpenPGP public key"},
      {"empty file", "", "", "holds no OpenPGP public key"},
      {"cut short", armored.substr(0, armored.size() / 2), "", "a public key block has no end line"},
      {"broken body", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ*!\n-----END PGP PUBLIC KEY BLOCK-----\n", "",
       "is not a valid OpenPGP public key"},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(dir / "keys", c.content);
    auto got = ReadPublicKeyFile(dir / "keys");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << errors::Text(got.error());
      // Compared inside EXPECT_TRUE, so a mismatch prints the name of the case and not two binary
      // keyrings.
      EXPECT_TRUE(*got == c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(errors::Text(got.error()).find(c.error), std::string::npos) << c.name << ": " << errors::Text(got.error());
    }
  }
  // A file that is not there is an error, not an empty set of keys.
  EXPECT_FALSE(ReadPublicKeyFile(dir / "missing"));
}

// The repository's key file reads to the very keyring the build embeds with gpg --dearmor.
TEST(ReadPublicKeyFile, ReadsThePublisherKeyFileAsGpgDoes) {
  // Only a build made from the repository's key file has an embedded keyring to compare with that
  // file; others skip the test.
  if (!std::string(EmbeddedKeyringSource()).ends_with("keys/agent-signing-keys.asc")) GTEST_SKIP();
  // recorded relative to the source tree
  auto got = ReadPublicKeyFile(std::string(KS_SOURCE_DIR) + "/" + std::string(EmbeddedKeyringSource()));
  ASSERT_TRUE(got) << errors::Text(got.error());
  EXPECT_TRUE(*got == EmbeddedKeyring());
}

// The variable is read when a Settings object is made, so it has to be set first. The inner block
// ends the first override before the second one, with nullptr, leaves the variable unset and the
// field empty.
TEST(Settings, ExtraKeyFileComesFromTheEnvironment) {
  {
    ScopedEnv e("KS_AGENT_SIGNING_KEY_FILE", "/etc/ks/publisher-2027.asc");
    EXPECT_EQ(Settings{}.extraKeysFile, "/etc/ks/publisher-2027.asc");
  }
  ScopedEnv e("KS_AGENT_SIGNING_KEY_FILE", nullptr);
  EXPECT_EQ(Settings{}.extraKeysFile, "");
}

// After a key rotation the operator names the publisher's new key; an expired key stays refused
// even when it comes from that file, and a file that cannot be read stops before any download.
TEST_F(ManagerTest, OperatorKeyFileAddsKeys) {
  // Made while TMPDIR already points at tmp, so the files of this key lie in the watched folder.
  // What is left over is therefore compared with a list taken before the cases, not with an empty
  // folder.
  static SigningKey retired(1590969600 /* 2020-06-01 */, "1y");
  ASSERT_TRUE(retired.ok());
  const std::string deb = "/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb";
  // Beside the fake programs: TMPDIR must end up empty.
  const std::string keyDir = tmpBin();
  testsupport::WriteFile(keyDir + "/new.asc", stranger().Armored());
  testsupport::WriteFile(keyDir + "/retired.gpg", retired.Keyring());
  testsupport::WriteFile(keyDir + "/page.html", htmlPage);
  const auto tmpBefore = testsupport::ListDir(tmp.path());  // the retired key's GnuPG home
  // The keys of the file are added to the built-in ones: signatures by either are accepted, and
  // the file is enough when no key is built in.
  struct Case {
    std::string name, keyring, keyFile, sig, error;  // error empty: installed
  } cases[] = {
      {"new key from the file", publisher().Keyring(), keyDir + "/new.asc", stranger().Sign(package), ""},
      {"built-in key still works", publisher().Keyring(), keyDir + "/new.asc", publisher().Sign(package), ""},
      {"the file alone, no built-in keys", "", keyDir + "/new.asc", stranger().Sign(package), ""},
      {"expired key from the file", publisher().Keyring(), keyDir + "/retired.gpg", retired.Sign(package),
       "signed by a key that has expired"},
      {"missing file", publisher().Keyring(), keyDir + "/missing.asc", publisher().Sign(package),
       "reading the key file named by KS_AGENT_SIGNING_KEY_FILE"},
      {"not a key file", publisher().Keyring(), keyDir + "/page.html", publisher().Sign(package),
       "reading the key file named by KS_AGENT_SIGNING_KEY_FILE: " + keyDir + "/page.html" +
           " holds no OpenPGP public key"},
  };
  for (const auto& c : cases) {
    StaticServer srv;
    srv.Serve(deb, package);
    srv.Serve(deb + ".sig", c.sig);
    Settings s = settings(c.keyring);
    s.debURL = srv.URL(deb);
    // Set directly on the settings and not through the environment; the error texts name the
    // variable all the same.
    s.extraKeysFile = c.keyFile;
    std::filesystem::remove(bin.recordPath());
    auto ok = debManager(s).InstallSSMAgent();
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << errors::Text(ok.error());
      EXPECT_EQ(bin.Calls().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_NE(errors::Text(ok.error()).find(c.error), std::string::npos) << c.name << ": " << errors::Text(ok.error());
      EXPECT_TRUE(bin.Calls().empty()) << c.name;
    }
    // Holds after a successful install as well as after a refused one.
    EXPECT_EQ(testsupport::ListDir(tmp.path()), tmpBefore) << c.name;
  }
}

}  // namespace
}  // namespace ks::linux
