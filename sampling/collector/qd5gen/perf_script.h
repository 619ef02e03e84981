// Perf-script output of a generation: state shared between the generator's
// steps and the converter (field descriptions per descriptor, kept module
// records, the event list) and the converter's entry points.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qd5gen.h"
#include "qdrw.h"

namespace qd5gen {

// A module record kept for the perf-script module lines, with its names.
struct KeptModule {
    QDRW_MODULE record{};
    std::wstring path;
    std::wstring fileName;
};

// Field descriptions of stream 0's records, per descriptor index.
std::map<uint32_t, std::vector<QDRW_DATA_DESC_ENTRY>>& dataDescriptions();
std::vector<KeptModule>& keptModules();

// Set-up of a perf-script generation; 0 or 236.
uint32_t perfScriptSetUp(const __OPTIONS* options, const DRV_FEATURE_INFO_NODE_S* features,
                         const std::vector<uint32_t>& recordSizes);
uint32_t perfAddEventsInfo(const std::string& eventFile);
uint32_t perfAddModules();
void perfAddSamples(const void* block, uint64_t bytes, uint32_t unused);
// Closes the staged file: 0 when every line reached it, else 236.
uint32_t perfScriptComplete();
// The perf-script file's name, and the staged name it is written under.
const std::string& perfScriptName();
const std::string& perfScriptStagedName();
// Closes the file, removes the staged file when it was not published and
// empties the converter's state.
void perfScriptCleanUp();

}  // namespace qd5gen
