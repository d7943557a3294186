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

TEST(DownloadTemp, StreamsBodyIntoPrivateFileAndRemoveDeletesIt) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  StaticServer server;
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  server.Serve("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb", body);
  LogCapture logs;

  std::string url = server.URL("/SSMAgent/latest/debian_amd64/amazon-ssm-agent.deb");
  Download d = DownloadTemp(url);
  ASSERT_FALSE(d.err) << errors::Text(d.err);
  std::string name = std::filesystem::path(d.path).filename();
  EXPECT_EQ(std::filesystem::path(d.path).parent_path(), tmp.path());
  EXPECT_TRUE(name.starts_with("amazon-ssm-agent-") && name.ends_with(".deb")) << name;
  std::string digits = name.substr(17, name.size() - 17 - 4);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(testsupport::FileMode(d.path), 0600u);
  EXPECT_TRUE(testsupport::ReadFile(d.path) == body);
  EXPECT_EQ(logs.Entries("Downloading " + url + " to temporary file " + d.path).size(), 1u);

  d.remove();
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  EXPECT_EQ(logs.Entries("Removing temporary file " + d.path + " ...").size(), 1u);
}

TEST(DownloadTemp, ErrorStatusBodyIsWrittenAsIs) {
  LogCapture logs;
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  StaticServer server;
  Download d = DownloadTemp(server.URL("/missing.rpm"));
  ASSERT_FALSE(d.err);
  EXPECT_EQ(testsupport::ReadFile(d.path), "<html><body><h1>404 Not Found</h1></body></html>");
  d.remove();
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

TEST(DownloadTemp, FailedConnectionLeavesFileUntilRemove) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  LogCapture logs;
  Download d = DownloadTemp("http://127.0.0.1:" + std::to_string(testsupport::closedPort()) + "/pkg.deb");
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.path, "");
  auto left = testsupport::ListDir(tmp.path());
  ASSERT_EQ(left.size(), 1u);  // the empty file, until the caller removes it
  d.remove();
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  EXPECT_EQ(logs.Entries("Removing temporary file " + tmp / left[0] + " ...").size(), 1u);
}

TEST(DownloadTemp, UnusableTempDirIsAnErrorAndRemoveDoesNothing) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp / "no-such-dir");
  LogCapture logs;
  Download d = DownloadTemp("http://127.0.0.1:1/amazon-ssm-agent.deb");
  ASSERT_TRUE(d.err);
  EXPECT_EQ(errors::Text(d.err),
            "createtemp " + tmp / "no-such-dir" + "/amazon-ssm-agent-*.deb: No such file or directory");
  EXPECT_EQ(d.path, "");
  d.remove();
  EXPECT_EQ(logs.Text(), "");
}

}  // namespace
}  // namespace ks::helpers
