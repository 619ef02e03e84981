// Log lines of the generic metric plug-in. Formatted warnings go through
// PW_LOG; the stream-form lines here carry the level digit and word
// ("1ERROR: ...", "2WARNING: ...") that readers of the engine logs expect.
#pragma once

#include <string>

#include "base/log.h"

namespace generic {

// Log tag under which the plug-in's sample-handling warnings can be enabled.
constexpr const char* c_logTag = "generic";

// "1ERROR: <text>" on the error logger when the debug level is at least 1.
void errorLine(const std::string& text);
// "2WARNING: <text>" on the output logger when the debug level is at least 2.
void warningLine(const std::string& text);

}  // namespace generic
