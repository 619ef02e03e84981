// What a collector's result code means for the session call that received it.
// The codes qvl.h documents for a call are outcomes the application handles,
// not failures of the library: the line printed for them says what they mean.
#pragma once

#include <string>

namespace qv::core {

enum class SessionCall { kSetDataCallback, kConfigure, kStart, kStartPaused, kStop, kPause, kResume, kAggregate, kDestroy };

// "[qvl] <name>: <meaning> (code <n>)" for a documented outcome of `call`,
// "[qvl] <name>: lifecycle call failed with code <n>" for any other code.
std::string DescribeCollectorResult(const std::string& name, SessionCall call, int code);

}  // namespace qv::core
