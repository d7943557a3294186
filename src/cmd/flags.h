#pragma once
// The flag record of the command line and its two value kinds.
#include <map>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "ssmagent/proxy_config.h"

namespace ks::cmd {

// A text flag value that remembers whether the flag appeared.
struct flagVal {
  std::string val;
  bool changed = false;

  // Stores `text` (an empty text too) and marks the value as given; never fails.
  errors::Status Set(const std::string& text);
  std::string String() const { return val; }
  std::string Type() const { return "string"; }
};

// A key/value map flag value: "a=b,c=d", optionally wrapped in double quotes.
struct flagMapVal {
  std::optional<std::map<std::string, std::string>> val;
  bool changed = false;

  // Replaces the whole map with the entries of `text`; an empty text leaves the map as it is and
  // clears `changed`. A malformed entry fails without changing anything.
  errors::Status Set(const std::string& text);
  // "k=v" renderings sorted and joined by ","; empty without a map.
  std::string String() const;
  std::string Type() const { return "map"; }
};

// Everything the flags of the command line set; filled by the parser.
struct flags {
  flagVal description;
  bool reboot = false;
  flagVal rebootPolicy;
  flagVal provider;
  flagVal machineName;
  flagMapVal machineMetadata;
  flagVal azureSubscriptionID;
  flagVal azureSubscriptionName;
  flagVal azureResourceGroupName;
  ssmagent::ProxyConfig proxyConfig;
};

}  // namespace ks::cmd
