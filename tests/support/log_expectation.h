// The check behind a table's "expected in the log" column. A row that expects
// no message must be checked as such: an empty text is found in any log, so
// it stands for "no such line" here instead.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace hxtest {

// Success when `log` holds `expected`; for an empty `expected`, when `log`
// holds no `kind` text ("WARNING", say), or is empty when `kind` is empty.
inline testing::AssertionResult logShows(const std::string& log, const std::string& expected,
                                         const std::string& kind = "") {
    if (!expected.empty()) {
        if (log.find(expected) != std::string::npos) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no \"" << expected << "\" in the log:\n" << log;
    }
    if (kind.empty() ? log.empty() : log.find(kind) == std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected no " << (kind.empty() ? "output" : "\"" + kind + "\"")
                                       << " in the log:\n" << log;
}

}  // namespace hxtest
