#pragma once
// Captures the process-wide logger's entries (at debug level) for the life of the object.
#include <cstdio>
#include <string>
#include <vector>

#include "jsonutil/jsonutil.h"
#include "log/log.h"
#include "support/fs.h"

namespace ks::testsupport {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::SetOutput(file_);
    log::SetLevel(log::Level::Debug);
  }
  ~LogCapture() {
    log::SetOutput(stdout);
    log::SetLevel(log::Level::Info);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const { return ReadStream(file_); }
  // The raw lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // The entries parsed, optionally only those with message `msg`.
  std::vector<jsonutil::Json> Entries(const std::string& msg = "") const {
    std::vector<jsonutil::Json> out;
    for (const auto& line : Lines()) {
      auto j = jsonutil::Parse(line);
      if (!j) continue;
      if (msg.empty() || (j->contains("msg") && (*j)["msg"] == msg)) out.push_back(*j);
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace ks::testsupport
