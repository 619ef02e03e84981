// What a collector's result code means for the session call that received it.
// The codes qvl.h documents for a call are outcomes the application handles,
// not failures of the library: the line printed for them says what they mean.
#pragma once

#include <string>

namespace qv::core {

enum class SessionCall { kSetDataCallback, kConfigure, kStart, kStartPaused, kStop, kPause, kResume, kAggregate, kDestroy };

// Where the collector's collection of the current configuration stands, as the
// session saw it: a start it refused as not ready means something else then.
enum class CollectionStage { kNotStarted, kRunning, kStopped };

// "[qvl] <name>: <meaning> (code <n>)" for a documented outcome of `call`,
// "[qvl] <name>: lifecycle call failed with code <n>" for any other code.
std::string DescribeCollectorResult(const std::string& name, SessionCall call, int code,
                                    CollectionStage stage = CollectionStage::kNotStarted);

}  // namespace qv::core
