// The collector's dependencies over the in-process test driver: its function
// table (without zeInitDrivers, as with the installed loader) and no collector
// library to load. Shared by the benchmarks and fuzz targets.
#pragma once

#include <string>

#include "in_process_table.h"
#include "zemetrics_api.h"

namespace zemetrics::testing {

inline ZemetricsAPI::Dependencies InProcessDependencies() {
  ZemetricsAPI::Dependencies dependencies;
  dependencies.bindLevelZero = [] {
    ZeApiBinding binding;
    binding.api = InProcessTable(false);
    binding.usable = true;
    return binding;
  };
  dependencies.loadLibrary = [](const std::string&) { return std::string(); };
  return dependencies;
}

}  // namespace zemetrics::testing
