// One result read again and again, with the engine kept loaded as the release
// build keeps it (the build makes one program per shipped simulated machine):
// a file-mode collection of every capability the machine offers, written in
// every format a file-mode collection can write, aggregated three times. Every
// aggregation writes the same bytes into every file but ".pwr" and ".hxbin",
// which hold the engine's ids of the objects each read makes anew (the shared
// automation summary gets the same line each time; with a symbolic link at its
// name, the file the link leads to gets them, and the link stays).
// A later collection of the same session writes the same texts (names of
// metrics, entities, columns, notes) with only its measured numbers differing,
// and its own aggregations agree as the first collection's do. No file names
// an entity below the root of an earlier read's entity tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capability_catalogue.h"
#include "collection_configuration.h"
#include "engine_pin.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t c_periodNs = 100000000;
constexpr const char* c_automationSummary = "Automation_Summary.csv";

// A table row: the formats asked for (with "raw" or with "qv-text"), and whether a
// symbolic link stands at the automation summary's name.
struct ReadsCase {
    const char* name;
    bool raw;
    bool summaryBehindALink;
};

// Every format a file-mode collection writes; "raw" and "qv-text" both write
// "<output>.txt", so each collection asks for one of them.
const std::vector<std::string>& formats(bool raw) {
    static const std::vector<std::string> withText = {"sum",  "int",    "auto", "vek-csv", "dralo", "hxjson",
                                                      "json", "bin",    "qv-text", "qv-bin"};
    static const std::vector<std::string> withRaw = {"sum",  "int",    "auto", "vek-csv", "dralo", "hxjson",
                                                     "json", "bin",    "raw",  "qv-bin"};
    return raw ? withRaw : withText;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of the folder by name, with its bytes.
using Files = std::map<std::string, std::string>;

Files folderFiles(const fs::path& folder) {
    Files files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = fileBytes(entry.path());
    }
    return files;
}

// The pieces of a text file (its lines, a JSON document cut at its brackets)
// with every number made one '#' and every run of blanks one blank: a
// collection's measured numbers, and how many samples it took, change only these.
std::set<std::string> maskedLines(const std::string& bytes) {
    // "N/A" stands for a value the collection did not measure (the dual-socket machine's CPU
    // that goes offline for a while); whether a sample fell into that while is timing.
    static const std::regex number("[-+]?[0-9]+(\\.[0-9]+)?([eE][-+]?[0-9]+)?|N/A|n/a");
    static const std::regex blanks("[ \t]+");
    std::set<std::string> lines;
    std::string piece;
    const auto close = [&] {
        std::string masked = std::regex_replace(std::regex_replace(piece, number, "#"), blanks, " ");
        while (!masked.empty() && masked.back() == ' ') masked.pop_back();
        lines.insert(masked.substr(masked.rfind(' ', 0) == 0 ? 1 : 0));
        piece.clear();
    };
    for (const char c : bytes) {
        if (c == '\n' || c == '{' || c == '}' || c == '[' || c == ']') {
            close();
        } else {
            piece += c;
        }
    }
    close();
    return lines;
}

// The binary formats; their measured numbers cannot be told from their texts.
bool binary(const std::string& file) {
    for (const char* extension : {".bin", ".hxbin", ".pwr"}) {
        const std::string end(extension);
        if (file.size() >= end.size() && file.compare(file.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
}

// The formats that hold the engine's ids of metrics, entities and states.
bool holdsEngineIds(const std::string& file) {
    for (const char* extension : {".hxbin", ".pwr"}) {
        const std::string end(extension);
        if (file.size() >= end.size() && file.compare(file.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
}

// The files of one output name, keyed by what follows the name ("round1.halvorix.csv" -> ".halvorix.csv").
Files outputsOf(const Files& files, const std::string& name) {
    Files outputs;
    for (const auto& [file, bytes] : files) {
        if (file.rfind(name + ".", 0) == 0) outputs[file.substr(name.size())] = bytes;
    }
    return outputs;
}

// Whether a machine collects a capability in file mode.
std::vector<std::string> fileModeCapabilities(const std::string& document) {
    std::vector<std::string> names;
    for (const std::string& name : hx_test::offeredCapabilities(document)) {
        if (!hx_test::shownMetric(name, false).empty()) names.push_back(name);
    }
    return names;
}

class RepeatedReads : public testing::TestWithParam<ReadsCase> {
protected:
    static void SetUpTestSuite() {
        hx_test::selectSimulatedMachine(HX_MACHINE_PROFILE, HX_MACHINE_SYSROOT);
        // The automation summary goes to the working folder: one of this program's own.
        fs::create_directories(HX_READS_OUTPUT_DIR);
        fs::current_path(HX_READS_OUTPUT_DIR);
    }

    void SetUp() override {
        m_directory = fs::path(HX_READS_OUTPUT_DIR) / GetParam().name;
        fs::remove_all(m_directory);
        fs::create_directories(m_directory);
        // The automation summary is shared by every collection of the working folder.
        fs::remove(c_automationSummary);
        if (GetParam().summaryBehindALink) {
            // The link leads to another folder's file, which holds an earlier run's line.
            m_linkedSummary = m_directory / "summaries" / "kept.csv";
            fs::create_directories(m_linkedSummary.parent_path());
            std::ofstream(m_linkedSummary) << "Output_Name,\nearlier,\n";
            fs::create_symlink(m_linkedSummary, c_automationSummary);
        }
        ASSERT_EQ(qvlInitialize(&m_session), 0);
        // Loaded now, the engine stays as the release build keeps it.
        EXPECT_EQ(hx_test::keepEngineLoaded().size(), 3u);
        const char* document = nullptr;
        ASSERT_EQ(qvlGetCapabilities(m_session, &document), 0);
        m_capabilities = fileModeCapabilities(document);
        ASSERT_FALSE(m_capabilities.empty()) << document;
    }

    void TearDown() override { EXPECT_EQ(qvlDestroy(m_session), 0); }

    // The link at the automation summary's name stays, and beside the file it leads to
    // nothing is left.
    void expectSummaryLinkKept() const {
        if (!GetParam().summaryBehindALink) return;
        EXPECT_TRUE(fs::is_symlink(c_automationSummary));
        std::vector<std::string> beside;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_linkedSummary.parent_path())) {
            beside.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(beside, std::vector<std::string>{"kept.csv"});
    }

    // A collection of every capability into `name`, aggregated three times;
    // the outputs of its first aggregation.
    Files collectAndReadThrice(const std::string& name) {
        const std::string output = (m_directory / name).string();
        const std::string configuration = hx_test::collectionConfiguration(false, c_periodNs, m_capabilities, output,
                                                                           formats(GetParam().raw));
        EXPECT_EQ(qvlConfigure(m_session, configuration.c_str()), 0);
        EXPECT_EQ(qvlStart(m_session), 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(c_periodNs * 4));
        EXPECT_EQ(qvlStop(m_session), 0);
        Files first;
        std::string firstLine;
        for (int aggregation = 1; aggregation <= 3; ++aggregation) {
            SCOPED_TRACE(name + ", aggregation " + std::to_string(aggregation));
            const std::string before = fileBytes(c_automationSummary);
            EXPECT_EQ(qvlAggregateData(m_session), 0);
            expectSummaryLinkKept();
            Files files = folderFiles(m_directory);
            const std::string summary = fileBytes(c_automationSummary);
            // The shared file gets one line more from every aggregation.
            EXPECT_EQ(summary.compare(0, before.size(), before), 0);
            const std::string line = summary.substr(std::min(before.size(), summary.size()));
            EXPECT_FALSE(line.empty()) << "no automation summary line";
            Files outputs = outputsOf(files, name);
            for (const auto& [file, bytes] : outputs) {
                EXPECT_EQ(bytes.find("SYSTEM/"), std::string::npos) << name << file;
            }
            if (aggregation == 1) {
                first = outputs;
                firstLine = line.substr(line.rfind('\n', line.size() - 2) + 1);
                EXPECT_GE(outputs.size(), formats(GetParam().raw).size() - 1) << "formats written";
                continue;
            }
            EXPECT_EQ(line, firstLine) << "the automation summary line";
            for (const auto& [file, bytes] : first) {
                const auto again = outputs.find(file);
                if (again == outputs.end()) {
                    ADD_FAILURE() << name << file << " is not written again";
                    continue;
                }
                if (holdsEngineIds(file)) continue;
                EXPECT_TRUE(again->second == bytes) << name << file << " differs from the first aggregation's";
                if (again->second == bytes || binary(file)) continue;
                const std::set<std::string> was = maskedLines(bytes);
                for (const std::string& line : maskedLines(again->second)) {
                    if (was.count(line) == 0) ADD_FAILURE() << name << file << " now holds \"" << line << "\"";
                }
            }
            EXPECT_EQ(outputs.size(), first.size());
        }
        return first;
    }

    qvlSession* m_session = nullptr;
    fs::path m_directory;
    fs::path m_linkedSummary;
    std::vector<std::string> m_capabilities;
};

TEST_P(RepeatedReads, EveryAggregationAndLaterCollectionWritesTheSame) {
    const Files first = collectAndReadThrice("round1");
    if (HasFatalFailure()) return;
    const Files later = collectAndReadThrice("round2");
    if (HasFatalFailure()) return;
    ASSERT_EQ(later.size(), first.size());
    for (const auto& [file, bytes] : first) {
        const auto again = later.find(file);
        ASSERT_NE(again, later.end()) << file;
        // No entity is named below the root of an earlier read's tree.
        EXPECT_EQ(again->second.find("SYSTEM/"), std::string::npos) << "the later collection's " << file;
        if (binary(file)) continue;
        const std::set<std::string> was = maskedLines(bytes);
        const std::set<std::string> is = maskedLines(again->second);
        for (const std::string& text : is) {
            if (was.count(text) == 0) ADD_FAILURE() << "the later collection's " << file << " holds \"" << text << "\"";
        }
        for (const std::string& text : was) {
            if (is.count(text) == 0) ADD_FAILURE() << "the later collection's " << file << " lacks \"" << text << "\"";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RepeatedReads,
                         testing::Values(ReadsCase{"WithQvText", false, false},
                                         ReadsCase{"WithRawSummaryBehindALink", true, true}),
                         [](const testing::TestParamInfo<ReadsCase>& info) { return std::string(info.param.name); });

}  // namespace
