// The collector's statuses are spelt by their names (kap_status.h), so the
// list there is the whole list and the printers' test checks a text for each.
// This scan keeps it so: a status returned, stored, compared or printed as a
// bare number in the collector or its event libraries fails here, naming the
// file and line. 0 (success) and 1 (a yes, or "go on" to a callback) pass;
// the few numbers of other numberings in such places are listed below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Numbers in status-like places that are not collector statuses.
struct Allowed {
    const char* file;  // path below the source tree
    const char* line;  // how the line's text begins, trimmed
};

constexpr Allowed c_allowed[] = {
    // A record-enumeration callback's answer: nonzero goes on.
    {"sampling/collector/qd5gen/appended_streams.cpp", "return 98;"},
    // The wall-clock timer failed: the marker stream's own code, passed on.
    {"sampling/collector/qd5gen/wallclock.cpp", "code = c->timer->now(&c->start) ? 0u : 123u;"},
    // The "no" of a yes/no attribute.
    {"sampling/collector/kap_program/drv_event.cpp", "return 255;"},
    // The number of bytes a trigger field adds.
    {"sampling/events/uncore/cms_ecb.cpp", "return 8;"},
    // The number of perf-metrics counters.
    {"sampling/events/core/core_exports.cpp",
     "unsigned int DLL_Get_Max_Perf_Metrics_Num(void) { return c_smallCore ? 0 : 8; }"},
    // The event library's dispatch id.
    {"sampling/events/uncore/cms_exports.cpp", "unsigned int DLL_Get_Dispatch_ID(void) { return 100; }"},
    // A database line's own answers inside the reader: skip the event, or the
    // counter list is wrong (then the reader ends with IncompletePlatform).
    {"sampling/events/core/core_db.cpp", "return 235;"},
    {"sampling/events/uncore/cms_db.cpp", "return 2;"},
    {"sampling/events/uncore/cms_db.cpp", "if (rc == 2) {"},
    // Codes of the driver and of the platform-feature library, as they answer.
    {"sampling/collector/kap_run/kap_run.cpp", "if (rc == 48) {"},
    {"sampling/collector/kap_run/kap_run_driver.cpp", "if (rc == 233)"},
    {"sampling/collector/kap_run/kap_run_driver.cpp", "if (rc == 234)"},
};

// Places where a status is written: a return, a status variable, a status
// comparison, the failure helpers, the printers' code argument.
const std::regex c_statusPlaces[] = {
    std::regex(R"(\breturn\s+(\d+)u?\s*;)"),
    std::regex(R"(\breturn\b[^;]*\?\s*(\d+)u?\s*:\s*(\d+)u?\s*;)"),
    std::regex(R"(\b(?:status|rc|result|code|error_code)\s*=\s*(\d+)u?\s*;)"),
    std::regex(R"(\b(?:status|rc|result|code|error_code)\s*=[^;=]*\?\s*(\d+)u?\s*:\s*(\d+)u?\s*;)"),
    std::regex(R"(\b(?:status|rc|error_code)\s*[!=]=\s*(\d+)u?\b)"),
    std::regex(R"(\b(?:fail|finish|store)\(\s*(\d+)u?\s*\))"),
    std::regex(R"(KAP_Print_Error\(.*\b(?:stderr|stdout|stream)\s*,\s*(\d+))"),
};

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    const size_t last = s.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

bool allowed(const std::string& file, const std::string& line) {
    for (const Allowed& a : c_allowed) {
        if (file == a.file && line.rfind(a.line, 0) == 0) return true;
    }
    return false;
}

// "file:line: text" for each bare status number in the file.
std::vector<std::string> bareStatuses(const fs::path& root, const fs::path& path) {
    std::vector<std::string> found;
    const std::string file = fs::relative(path, root).generic_string();
    std::ifstream in(path);
    std::string raw;
    for (unsigned int number = 1; std::getline(in, raw); ++number) {
        const std::string line = trimmed(raw.substr(0, raw.find("//")));
        if (line.rfind("#define", 0) == 0 || line.find("constexpr") != std::string::npos) continue;
        bool bare = false;
        for (const std::regex& place : c_statusPlaces) {
            for (auto m = std::sregex_iterator(line.begin(), line.end(), place); m != std::sregex_iterator(); ++m) {
                for (size_t g = 1; g < m->size(); ++g) {
                    const std::string digits = (*m)[g].str();
                    bare = bare || (!digits.empty() && digits != "0" && digits != "1");
                }
            }
        }
        if (bare && !allowed(file, line)) found.push_back(file + ":" + std::to_string(number) + ": " + line);
    }
    return found;
}

class StatusLiteralsTest : public testing::TestWithParam<const char*> {};

TEST_P(StatusLiteralsTest, StatusesAreSpeltByTheirNames) {
    const fs::path root(HX_SOURCE_DIR);
    std::vector<std::string> found;
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(root / GetParam()); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "tests" || name == "fuzz" || name == "benchmarks")) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        ++files;
        const std::vector<std::string> bare = bareStatuses(root, it->path());
        found.insert(found.end(), bare.begin(), bare.end());
    }
    EXPECT_GT(files, 10u);
    std::string lines;
    for (const std::string& f : found) lines += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "statuses written as numbers; name them in kap_status.h:" << lines;
}

INSTANTIATE_TEST_SUITE_P(Folders, StatusLiteralsTest, testing::Values("sampling/collector", "sampling/events"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(std::string("sampling/").size());
                         });

}  // namespace
