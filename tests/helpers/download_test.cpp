/*
 * Checks DownloadTemp against a local HTTP server: where the file is made, what it holds, and that
 * it disappears with the object that owns it. TMPDIR or an explicit directory points each download
 * at a fresh temporary folder, so listing that folder shows whatever was left behind. Captured log
 * lines confirm the removal, on failure as well as on success.
 */
#include <gtest/gtest.h>

#include "helpers/helpers.h"
#include "support/env.h"
#include "support/fs.h"
#include "support/logcapture.h"
#include "support/servers.h"

namespace ks::helpers {
namespace {

using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::StaticServer;
using testsupport::TempDir;

TEST(DownloadTemp, StreamsBodyIntoPrivateFileRemovedWithItsOwner) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  StaticServer server;
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // Gives values 0 to 250 in a pattern that repeats every 251 bytes, starting 0, 138, 25. Since
  // 251 does not divide a power of two, a lost or swapped block of such a size changes the
  // content, and the zero bytes catch code that treats the body as a C string.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb", body);
  LogCapture logs;

  std::string url = server.URL("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb");
  std::string path;
  {
    // The inner scope ends the owner's life, so the checks after it see the state once the file is
    // removed.
    auto d = DownloadTemp(url);
    ASSERT_TRUE(d) << errors::Text(d.error());
    path = d->path();
    std::string name = std::filesystem::path(path).filename();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
    EXPECT_TRUE(name.starts_with("amazon-ssm-agent-") && name.ends_with(".deb")) << name;
    // 17 is the length of "amazon-ssm-agent-" and 4 that of ".deb"; what lies between is the part
    // that makes the name unique.
    std::string digits = name.substr(17, name.size() - 17 - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(testsupport::FileMode(path), 0600u);
    EXPECT_TRUE(testsupport::ReadFile(path) == body);
    EXPECT_EQ(logs.Entries("Downloading " + url + " to temporary file " + path).size(), 1u);
    EXPECT_TRUE(logs.Entries("Removing temporary file " + path + " ...").empty());
  }
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  EXPECT_EQ(logs.Entries("Removing temporary file " + path + " ...").size(), 1u);
}

TEST(DownloadTemp, IntoAGivenDirectory) {
  TempDir tmp, other;
  ScopedEnv env("TMPDIR", tmp.path());
  StaticServer server;
  server.Serve("/pkg.rpm", "rpm");
  // TMPDIR names a different folder, so a download that ignored its second argument would be
  // noticed.
  auto d = DownloadTemp(server.URL("/pkg.rpm"), other.path());
  ASSERT_TRUE(d);
  EXPECT_EQ(std::filesystem::path(d->path()).parent_path(), other.path());
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

// An error page (a missing folder's 404, a proxy's block page, a storage service's error
// document) is an error naming the address and the status, and leaves no file; any 2xx is a body.
TEST(DownloadTemp, ErrorStatusIsAnErrorAndLeavesNothing) {
  struct Case {
    std::string path;
    int status;  // 0: not served (the server's 404 page)
  } cases[] = {{"/missing.rpm", 0}, {"/blocked.deb", 403}, {"/error.deb", 500}, {"/moved.deb", 304}};
  // 304 is no client or server error but must fail too, as it is outside the 2xx range.
  for (const auto& c : cases) {
    LogCapture logs;
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path());
    StaticServer server;
    if (c.status != 0) server.Serve(c.path, "<html>error document</html>", c.status);
    const std::string url = server.URL(c.path);
    auto d = DownloadTemp(url);
    ASSERT_FALSE(d) << c.path;
    EXPECT_EQ(errors::Text(d.error()),
              "downloading " + url + ": the server answered with HTTP status " + std::to_string(c.status ? c.status : 404));
    EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty()) << c.path;
    EXPECT_NE(logs.Text().find("Removing temporary file " + tmp.path() + "/"), std::string::npos) << logs.Text();
  }
  for (int status : {200, 203, 206}) {
    TempDir tmp;
    StaticServer server;
    server.Serve("/pkg.deb", "body", status);
    auto d = DownloadTemp(server.URL("/pkg.deb"), tmp.path());
    ASSERT_TRUE(d) << status << ": " << errors::Text(d.error());
    EXPECT_EQ(testsupport::ReadFile(d->path()), "body");
  }
}

TEST(DownloadTemp, FailedConnectionLeavesNothingBehind) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  LogCapture logs;
  // The port refuses connections, so the failure comes after the file was made.
  auto d = DownloadTemp("http://127.0.0.1:" + std::to_string(testsupport::closedPort()) + "/pkg.deb");
  ASSERT_FALSE(d);
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  // The file that was made is removed, and its removal logged, as on every path.
  EXPECT_NE(logs.Text().find("Removing temporary file " + tmp.path() + "/pkg-"), std::string::npos) << logs.Text();
}

TEST(DownloadTemp, UnusableTempDirIsAnErrorAndLogsNothing) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp / "no-such-dir");
  LogCapture logs;
  // The file is made before connecting, so this address is never contacted and the error is about
  // the folder.
  auto d = DownloadTemp("http://127.0.0.1:1/amazon-ssm-agent.deb");
  ASSERT_FALSE(d);
  // The text shows the name pattern, with * where the digits would go.
  EXPECT_EQ(errors::Text(d.error()),
            "createtemp " + tmp / "no-such-dir" + "/amazon-ssm-agent-*.deb: No such file or directory");
  // With no file made, neither the download nor a removal may be logged.
  EXPECT_EQ(logs.Text(), "");
}

}  // namespace
}  // namespace ks::helpers
