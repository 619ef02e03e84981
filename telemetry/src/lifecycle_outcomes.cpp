/*
 * Turns the code a collector returned from a session call into one line of text for the user.
 * DescribeCollectorResult first asks RefusedRestart, whose answer depends on the collection's
 * stage, then searches the constant table by call and code, and otherwise falls back to a general
 * text with the bare code. Nothing here keeps state between calls, so the text depends only on the
 * arguments.
 */
#include "lifecycle_outcomes.h"

#include "collector_api.h"

namespace qv::core {

namespace {

namespace result = collector_api::result;

// The call is part of the key because one code can mean different things: kNotReady is a missing
// configuration for a start, but nothing to aggregate for an aggregation. meaning points to string
// literals, so no row owns memory.
struct Outcome {
    SessionCall call;
    int code;
    const char* meaning;
};

// Shared by several calls so that the same condition reads the same in each.
constexpr const char* kRunning = "a collection is running; call qvlStop first";
constexpr const char* kOutputFolder = "the output folder cannot be made or written; the line above says why";

// The outcomes of qvl.h, per call.
constexpr Outcome kOutcomes[] = {
    {SessionCall::kConfigure, result::kInvalidArgument, "refused a value of the configuration; the line above names it"},
    {SessionCall::kConfigure, result::kNotInContinuousMode, "was given nothing it can collect"},
    {SessionCall::kConfigure, result::kStillRunning, kRunning},
    {SessionCall::kConfigure, result::kNotSupported, "does not support what was asked of it; the line above names it"},
    {SessionCall::kStart, result::kNotReady, "no configured collection to start"},
    {SessionCall::kStart, result::kStillRunning, kRunning},
    {SessionCall::kStart, result::kNoDataCallback,
     "a continuous collection needs a data callback: call qvlSetDataCallback before qvlStart"},
    {SessionCall::kStart, result::kOutputNotWritable, kOutputFolder},
    {SessionCall::kStartPaused, result::kNotReady, "no configured collection to start"},
    {SessionCall::kStartPaused, result::kNotSupported, "cannot start a collection paused"},
    {SessionCall::kStop, result::kNotRunning, "no collection is running"},
    {SessionCall::kStop, result::kCollectionFailed, "the collection failed while it ran; the line above names the cause"},
    {SessionCall::kPause, result::kNotSupported, "cannot pause a collection"},
    {SessionCall::kResume, result::kNotSupported, "cannot resume a collection"},
    {SessionCall::kAggregate, result::kNotInContinuousMode,
     "the collection was continuous: its data went to the data callback and there is nothing to aggregate"},
    {SessionCall::kAggregate, result::kNotReady,
     "nothing to aggregate: no collection has stopped, or it asked for no output (the line above then says which "
     "setting is missing)"},
    {SessionCall::kAggregate, result::kStillRunning, kRunning},
    {SessionCall::kAggregate, result::kCollectionFailed,
     "the collection left no result to aggregate; the line above says why"},
    {SessionCall::kAggregate, result::kOutputNotWritable, kOutputFolder},
};

// A start refused as not ready after a start of the same configuration succeeded:
// the collection it would start has already run.
const char* RefusedRestart(SessionCall call, int code, CollectionStage stage) {
    // Every other call or code returns null and is left to the table. So does a start at any other
    // stage, where the table's "no configured collection to start" is the right text.
    if ((call != SessionCall::kStart && call != SessionCall::kStartPaused) || code != result::kNotReady) return nullptr;
    if (stage == CollectionStage::kRunning) return "its collection is already running; this start changed nothing";
    if (stage == CollectionStage::kStopped) {
        return "its collection has already run and stopped; configure a new one with qvlConfigure to start again";
    }
    return nullptr;
}

}  // namespace

std::string DescribeCollectorResult(const std::string& name, SessionCall call, int code, CollectionStage stage) {
    // Must come before the table, which has a kNotReady row for both kinds of start and would tell
    // the user that nothing was configured although the collection had run.
    if (const char* meaning = RefusedRestart(call, code, stage)) {
        return "[qvl] " + name + ": " + meaning + " (code " + std::to_string(code) + ")";
    }
    // No pair of call and code occurs twice in the table, so the order of the rows does not
    // matter.
    for (const Outcome& outcome : kOutcomes) {
        if (outcome.call == call && outcome.code == code) {
            return "[qvl] " + name + ": " + outcome.meaning + " (code " + std::to_string(code) + ")";
        }
    }
    // Reached by pairs without a row, such as kPause with kStillRunning. kSuccess has no row
    // either and would be described as a failure, so callers should pass failing codes only.
    return "[qvl] " + name + ": lifecycle call failed with code " + std::to_string(code);
}

}  // namespace qv::core
