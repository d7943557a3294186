#include "cmd/execute.h"

#include <cstdio>

#include <fmt/format.h>

#include "api/api.h"
#include "cmd/quote.h"
#include "helpers/file.h"
#include "log/log.h"
#include "machine/machine.h"
#include "metadata/metadata.h"
#include "ssmagent/ssmagent.h"
#include "types/types.h"
#include "vm/vm.h"

namespace ks::cmd {

errors::Status execute(const std::string& apiKey, const std::vector<std::string>& plans, flags& f) {
  // A proxy value that cannot be written safely into the agent's drop-in ends the run before
  // anything on the machine changes.
  auto proxy = ssmagent::CheckedProxy::From(f.proxyConfig);
  if (!proxy) return std::unexpected(proxy.error());

  // A second run waiting behind the first would find nothing left to do, or hang on behind one
  // that hangs; it ends at once and says why.
  auto lock = helpers::TryLock(std::string(runLockFile));
  if (!lock) return std::unexpected(errors::WithContext(lock.error(), "taking the lock of this installer"));
  if (!*lock) {
    return std::unexpected(errors::Plain(fmt::format(
        "another ks-installer run is in progress on this machine (it holds {}); let it finish, then run again",
        runLockFile)));
  }

  api::APIConfig apiCfg = api::New(apiKey);
  f.proxyConfig.SetEnv();

  auto machineConfig = apiCfg.GetConfiguration();
  if (!machineConfig) return std::unexpected(machineConfig.error());
  const auto& act = machineConfig->Activation;
  log::Info("Successfully fetched the hybrid machine configuration",
            {{"activation_id", act.ID},
             {"activation_region", act.Region},
             {"iam_role", machineConfig->IamRole},
             {"proxy_iam_role", machineConfig->ProxyIamRole}});

  auto instanceID = ssmagent::Configure(act, *proxy);
  if (!instanceID) return std::unexpected(instanceID.error());

  auto [instanceInfo, discoveryErr] = vm::GetInstanceInformation(f.provider.val);
  if (discoveryErr)
    log::Warning("Error occurred during fetching instance metadata", {{"error", discoveryErr->Text()}});

  instanceInfo.OverrideAzureData(
      {f.azureSubscriptionID.val, f.azureSubscriptionName.val, f.azureResourceGroupName.val});

  std::string fallbackName = vm::VMName();
  std::string name = types::GetNonEmptyString({f.machineName.val, instanceInfo.Name, fallbackName});

  types::StringMap chosen = types::MergeMaps(instanceInfo.Metadata, f.machineMetadata.val);
  std::vector<metadata::KeyValuePair> metadataList =
      metadata::ConvertMapToKeyValuePair(chosen.value_or(std::map<std::string, std::string>{}));

  machine::MachineAddRequest req;
  req.MachineID = *instanceID;
  req.Plans = plans;
  req.Provider = instanceInfo.Provider;
  req.VMName = name;
  req.IamRole = machineConfig->IamRole;
  req.ProxyIamRole = machineConfig->ProxyIamRole;
  if (f.description.changed) req.Description = f.description.val;
  req.Region = act.Region;
  req.AllowReboot = f.reboot;
  req.RebootPolicy = f.rebootPolicy.val;
  req.AzureMetadata = instanceInfo.AzureInfo;
  req.Metadata = std::move(metadataList);

  auto msg = apiCfg.RegisterMachine(req);
  if (!msg) return std::unexpected(msg.error());

  // The service's text reaches a terminal: nothing in it may act on the terminal.
  std::string line = inert(*msg) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace ks::cmd
