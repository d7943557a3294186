// The agent's registration: running it, and reading the file in which it records the result.
#include <cerrno>

#include <fmt/format.h>

#include "helpers/file.h"
#include "jsonutil/reader.h"
#include "ssmagent/ssmagent.h"

namespace ks::ssmagent {

// Keeps two outcomes apart for getInstanceId: text that does not decode is an error, while a
// record without ManagedInstanceID is a success holding nullopt.
errors::Result<std::optional<std::string>> parseRegistration(std::string_view content) {
  struct registrationInfo {
    std::optional<std::string> ManagedInstanceID, Region;
  } info;
  // The unary plus turns the captureless lambda into a plain function pointer.
  auto read = +[](jsonutil::Reader& r, registrationInfo& out) {
    r.OptText("ManagedInstanceID", out.ManagedInstanceID);
    r.OptText("Region", out.Region);
  };
  auto decoded = jsonutil::DecodeRecord(content, "registrationInfo", info, read);
  if (!decoded) return std::unexpected(errors::Plain(decoded.error()));
  return info.ManagedInstanceID;
}

// An empty string means "not registered" and makes Configure call registerAgent; a non-empty ID
// makes it skip registration.
errors::Result<std::string> getInstanceId(const Options& opts) {
  const std::string& path = opts.registrationFile;
  auto content = helpers::ReadFile(path, fmt::format("the registration file {}", path), registrationFileLimit);
  if (!content) {
    auto sys = errors::As<errors::SystemError>(content.error());
    // Only a file that does not exist counts as unregistered. Other failures, such as a denied
    // read, stay errors, so that Configure does not register a machine whose state it could not
    // read.
    if (sys && sys->Errno() == ENOENT) return std::string();  // not registered
    return std::unexpected(errors::WithContext(content.error(), "reading registration file",
                                               errors::Fields{{"filename", path}}));
  }

  errors::Fields fields{{"filename", path}, {"registration_data", *content}};
  auto id = parseRegistration(*content);
  if (!id) return std::unexpected(errors::WithContext(id.error(), "parsing registration data", fields));
  if (!*id) return std::unexpected(errors::New("Missing instance ID in the SSM agent registration file", fields));
  return **id;
}

// The agent's own output is not parsed: once the command succeeds, the ID is read back from the
// registration file.
errors::Result<std::string> registerAgent(const activation::Activation& act, const Options& opts) {
  auto cmd = getExecutableCmd();
  if (!cmd) return std::unexpected(errors::WithContext(cmd.error(), "Failed to find Amazon SSM agent executable"));
  cmd->AddArgs({"-register", "-id", act.ID, "-region", act.Region, "-code"});
  // Has to follow directly after "-code", whose value it is. It is added apart from the other
  // arguments so that the mask can stand in for it.
  cmd->AddSecretArg(act.Code, "********");
  if (auto ok = cmd->Run(); !ok) return std::unexpected(ok.error());
  return getInstanceId(opts);
}

}  // namespace ks::ssmagent
