// Times one instance discovery against the documented metadata endpoints, as the installer runs
// it, and prints one JSON line: {"scenario":..., "seconds":..., "provider":..., "error":...}.
//
//   bench_discovery SCENARIO [PROVIDER]
//
// Meant to be run by bench/discovery inside a network namespace prepared for each scenario.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "errors/errors.h"
#include "jsonutil/jsonutil.h"
#include "vm/vm.h"

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "unnamed";
  std::string provider = argc > 2 ? argv[2] : "";

  auto start = std::chrono::steady_clock::now();
  auto [info, err] = ks::vm::GetInstanceInformation(provider);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  ks::jsonutil::Json line = {{"scenario", scenario},
                             {"seconds", std::round(took.count() * 1000) / 1000},
                             {"provider", info.Provider},
                             {"error", ks::errors::Text(err)}};
  std::puts(ks::jsonutil::Marshal(line).c_str());
  return 0;
}
