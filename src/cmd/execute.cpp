#include "cmd/execute.h"

#include <chrono>
#include <cstdio>
#include <thread>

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

  // A second run started while one is in progress (two operators, a fleet tool's retry) waits
  // for it and then finds the agent registered, so the agent is never registered twice; it
  // says that it waits, and gives up after runLockWait so that one stuck run cannot hold the
  // others forever.
  auto lock = helpers::TryLock(std::string(runLockFile));
  if (!lock) return std::unexpected(errors::WithContext(lock.error(), "taking the lock of this installer"));
  if (!*lock) {
    log::Info(fmt::format("Waiting for another ks-installer run on this machine to finish (it holds {})", runLockFile));
    auto deadline = std::chrono::steady_clock::now() + runLockWait;
    while (!*lock && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock = helpers::TryLock(std::string(runLockFile));
      if (!lock) return std::unexpected(errors::WithContext(lock.error(), "taking the lock of this installer"));
    }
  }
  if (!*lock) {
    return std::unexpected(errors::Plain(fmt::format(
        "another ks-installer run is in progress on this machine (it holds {}) and did not finish within {} "
        "minutes; let it finish, then run again",
        runLockFile, std::chrono::duration_cast<std::chrono::minutes>(runLockWait).count())));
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
