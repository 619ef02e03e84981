// Names of Level Zero result codes for the collector's messages.
#pragma once

#include <level_zero/ze_api.h>

#include <string>
#include <utility>

namespace zemetrics {

// The 38 codes the collector names, each under its name in the standard.
extern const std::pair<ze_result_t, const char*> kZeResultNames[38];

// "<NAME> (0x%08x)", NAME being "UNKNOWN_ERROR_CODE" for a code not listed.
std::string DescribeZeResult(ze_result_t result);

// The name alone, or "UNKNOWN_ERROR_CODE".
const char* ZeResultName(ze_result_t result);

}  // namespace zemetrics
