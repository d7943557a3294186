// Which cloud answers, with the installer's own discovery and its time bounds.
#include <fmt/format.h>

#include "cmd/quote.h"
#include "preflight/preflight.h"
#include "vm/vm.h"

namespace ks::preflight {

namespace {


// The instance part is added only when there is an ID, so an Azure result without one gives just
// "Azure".
std::string registeredAs(const vm::InstanceInformation& info) {
  std::string s = info.Provider;
  if (!info.InstanceID.empty()) s += " (instance " + cmd::inert(info.InstanceID) + ")";
  return s;
}

}  // namespace

// With a provider given, only that one is asked and discovery never starts; without one, the three
// clouds are tried in turn. The outcome is Pass or Warn, never Fail, because the machine can still
// be registered, if only as "Other" or with an empty provider.
Check Metadata(const Options& o) {
  if (!o.provider.empty()) {
    auto [info, err] = vm::GetInstanceInformation(o.provider);
    if (!err) {
      if (o.provider == "IBM" || o.provider == "Other")
        return {"metadata", Status::Pass, "--provider " + o.provider + ": no metadata is asked; registered as " + o.provider, ""};
      return {"metadata", Status::Pass, "the " + o.provider + " metadata service answered: registered as " + registeredAs(info), ""};
    }
    // On an error, an empty info.Provider marks a name that was not recognised; a filled one means
    // a known provider whose service did not answer properly.
    if (info.Provider.empty())
      return {"metadata", Status::Warn,
              "--provider " + cmd::quote(o.provider) + " is not one of AWS, Azure, GCP, IBM, Other: the machine is registered with an empty provider",
              "give the provider in exactly that spelling, or leave --provider out"};
    return {"metadata", Status::Warn,
            fmt::format("the {} metadata service did not answer as {} does ({}): the machine will be registered as \"Other\"",
                        o.provider, o.provider, cmd::inert(errors::Text(err))),
            "leave --provider out, or run where " + o.provider + "'s metadata service answers"};
  }
  // As discovery does it: AWS, then Azure, then GCP, each within its own bounds.
  std::vector<std::string> odd;
  for (const char* provider : {"AWS", "Azure", "GCP"}) {
    // Taken afresh before each attempt, so that a strange reply during the AWS attempt is not also
    // counted against Azure or GCP.
    const std::size_t before = vm::MetadataReplies();
    auto [info, err] = vm::GetInstanceInformation(provider);
    // The first provider that answers ends the search, so Azure is not asked once AWS has
    // succeeded.
    if (!err) return {"metadata", Status::Pass, std::string(provider) + "'s metadata service answered: registered as " + registeredAs(info), ""};
    // nothing answered at all (nothing there), or something answered that is not this provider
    if (vm::MetadataReplies() != before) odd.push_back(fmt::format("{}: {}", provider, cmd::inert(errors::Text(err))));
  }
  if (odd.empty())
    return {"metadata", Status::Pass, "no cloud's metadata service answers: the machine will be registered as \"Other\"", ""};
  std::string all;
  for (const auto& s : odd) all += (all.empty() ? "" : "; ") + s;
  return {"metadata", Status::Warn,
          "something answers at the metadata address, but not as AWS, Azure or GCP do (" + all +
              "): the machine will be registered as \"Other\"",
          "if this machine runs in a cloud, let it reach its metadata service (a firewall or proxy may answer "
          "for it); else give --provider Other"};
}

}  // namespace ks::preflight
