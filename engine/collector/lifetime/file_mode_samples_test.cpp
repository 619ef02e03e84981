// A file-mode collection through the telemetry library samples at its
// interval, as the engine's own polled collections do: every capability the
// engine offers in file mode on a shipped simulated machine (the build makes
// one program per machine), post-processed, shows in its summary one sample
// per entity per interval (no intervals of a few microseconds between the
// processors' samples of one moment), and in its text records no sliver of a
// period.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection_configuration.h"
#include "qvl.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t c_intervalMs = 100;
constexpr int c_intervals = 10;

std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return out;
}

// One row of a summary's "Total Samples Received" table.
struct SampleRow {
    std::string where;  // table title and entity
    int samples = 0;
    double averageMs = 0;
};

std::vector<SampleRow> sampleRows(const fs::path& summary) {
    std::vector<SampleRow> rows;
    std::ifstream in(summary);
    std::string title;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Total Samples Received") != std::string::npos) {
            title = line;
            inTable = false;
            continue;
        }
        if (line.find("Total # of samples") != std::string::npos || line.find("------") != std::string::npos) {
            inTable = !title.empty();
            continue;
        }
        const std::vector<std::string> row = cells(line);
        if (!inTable || row.size() != 5) {
            inTable = false;
            title.clear();
            continue;
        }
        rows.push_back({title + " / " + row[0], std::stoi(row[1]), std::stod(row[4])});
    }
    return rows;
}

class FileModeSamples : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_PROFILE", HX_MACHINE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_MACHINE_SYSROOT, 1);
    }
};

TEST_F(FileModeSamples, OneSamplePerEntityPerInterval) {
    qvlSession* session = nullptr;
    ASSERT_EQ(qvlInitialize(&session), 0);
    const char* document = nullptr;
    ASSERT_EQ(qvlGetCapabilities(session, &document), 0);
    std::vector<std::string> asked;
    for (const std::string& name : hx_test::offeredCapabilities(document)) {
        if (name.find("-continuous") == std::string::npos) asked.push_back(name);
    }
    ASSERT_FALSE(asked.empty()) << document;
    const fs::path directory = fs::path(HX_FILE_MODE_OUTPUT_DIR);
    fs::remove_all(directory);
    fs::create_directories(directory);
    const std::string output = (directory / "run").string();
    ASSERT_EQ(qvlConfigure(session, hx_test::collectionConfiguration(false, c_intervalMs * 1000000, asked, output).c_str()),
              0);
    ASSERT_EQ(qvlStart(session), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c_intervalMs * c_intervals + c_intervalMs / 2));
    ASSERT_EQ(qvlStop(session), 0);
    ASSERT_EQ(qvlAggregateData(session), 0);
    ASSERT_EQ(qvlDestroy(session), 0);

    // A filtered throttling reason is recorded only while its reason is active ("Reason", 1 in its set).
    std::ifstream text(output + ".halvorix.txt");
    std::map<std::string, std::string> filtered;  // metric id -> series
    size_t filteredRecords = 0;
    for (std::string line; std::getline(text, line);) {
        const size_t id = line.find("Metric ID: ");
        const size_t comma = line.find(',', id);
        const std::string key = line.substr(id, comma - id);
        if (line.find("MetricName: filtered ") != std::string::npos) {
            filtered[key] = line;
        } else if (filtered.count(key) != 0 && line.find("Value: ") != std::string::npos) {
            ++filteredRecords;
            EXPECT_EQ(line.substr(line.find("Value: ") + 7), "1") << filtered[key] << "\n" << line;
        }
    }
    // Where the summary saw a reason active, the records show it too.
    std::ifstream summary(output + ".halvorix.csv");
    const std::string summaryText((std::istreambuf_iterator<char>(summary)), std::istreambuf_iterator<char>());
    // A healthy collection's result file reads back whole.
    EXPECT_EQ(summaryText.find("The result file is damaged"), std::string::npos) << output << ".halvorix.csv";
    if (summaryText.find("Filtered CPU Throttling Reasons Summary") != std::string::npos) {
        EXPECT_GT(filteredRecords, 0u) << output << ".halvorix.txt";
    }

    const std::vector<SampleRow> rows = sampleRows(output + ".halvorix.csv");
    ASSERT_FALSE(rows.empty()) << output << ".halvorix.csv";
    for (const SampleRow& row : rows) {
        if (row.samples < 3) continue;  // read at the start and end only
        // One sample per interval (the stop's own sample may follow the last poll closely).
        EXPECT_LE(row.samples, c_intervals + 3) << row.where;
        EXPECT_GT(row.averageMs, c_intervalMs * 0.8) << row.where;
        EXPECT_LT(row.averageMs, c_intervalMs * 1.2) << row.where;
    }
}

}  // namespace
