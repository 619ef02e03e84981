/*
 * Compares whole contents in binary mode, so line endings count too, and reports through non-fatal
 * failures, so the calling test runs on.
 */
#include "golden_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hxtest {

void expectGolden(const std::string& path, const std::string& actual) {
    if (const char* update = std::getenv("HX_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
        std::ofstream out(path, std::ios::binary);
        out << actual;
        ADD_FAILURE() << (out ? "rewrote " : "could not rewrite ") << path
                      << "; look at the change and run again without HX_UPDATE_GOLDEN";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "no golden file " << path;
        // Without this return a missing file would be read as empty text, which an empty `actual`
        // would match.
        return;
    }
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

}  // namespace hxtest
