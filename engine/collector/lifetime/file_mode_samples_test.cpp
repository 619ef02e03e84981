// A file-mode collection through the telemetry library samples as the engine's
// own collections do, at its interval and at the processors' context switches:
// every capability the engine offers in file mode on a shipped simulated
// machine (the build makes one program per machine), post-processed. Every
// sample of a processor reaches its package, so a package's series counts more
// samples than any of its cores', at shorter intervals; the intervals of a
// series never overlap (together they cover no more than the run); and the SoC
// temperature, read by every processor at one moment as one value, takes more
// than one value over the run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One row of a summary's "Total Samples Received" table: the samples are the
// series' points, each the end of an interval.
struct SampleRow {
    std::string title;   // the table's title
    std::string entity;
    int samples = 0;
    double averageMs = 0;
};

std::vector<SampleRow> sampleRows(const std::vector<std::string>& summary) {
    std::vector<SampleRow> rows;
    std::string title;
    bool inTable = false;
    for (const std::string& line : summary) {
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
        rows.push_back({title, row[0], std::stoi(row[1]), std::stod(row[4])});
    }
    return rows;
}

// The cells of the table titled `title`: entity (column title less `suffix`) -> row name -> value.
std::map<std::string, std::map<std::string, double>> table(const std::vector<std::string>& summary,
                                                           const std::string& title, const std::string& suffix) {
    std::map<std::string, std::map<std::string, double>> out;
    for (size_t i = 0; i < summary.size(); ++i) {
        if (summary[i] != title || i + 2 >= summary.size()) continue;
        std::vector<std::string> columns = cells(summary[i + 1]);
        for (std::string& column : columns) {
            if (column.size() >= suffix.size() && column.compare(column.size() - suffix.size(), suffix.size(), suffix) == 0) {
                column.erase(column.size() - suffix.size());
            }
        }
        for (size_t at = i + 3; at < summary.size() && !summary[at].empty(); ++at) {
            const std::vector<std::string> row = cells(summary[at]);
            for (size_t c = 1; c < row.size() && c < columns.size(); ++c) out[columns[c]][row[0]] = std::stod(row[c]);
        }
    }
    return out;
}

class FileModeSamples : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_PROFILE", HX_MACHINE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_MACHINE_SYSROOT, 1);
    }
};

TEST_F(FileModeSamples, EverySampleReachesItsPackageAndTheIntervalsCoverTheRunOnce) {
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
    ASSERT_EQ(qvlConfigure(session,
                           hx_test::collectionConfiguration(false, c_intervalMs * 1000000, asked, output).c_str()),
              0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(qvlStart(session), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(c_intervalMs * c_intervals));
    ASSERT_EQ(qvlStop(session), 0);
    const double runMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(qvlAggregateData(session), 0);
    ASSERT_EQ(qvlDestroy(session), 0);

    // A filtered throttling reason is recorded only while its reason is active ("Reason", 1 in its set).
    std::map<std::string, std::string> filtered;  // metric id -> series
    size_t filteredRecords = 0;
    for (const std::string& line : lines(output + ".halvorix.txt")) {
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
    const std::vector<std::string> summary = lines(output + ".halvorix.csv");
    std::string summaryText;
    for (const std::string& line : summary) summaryText += line + "\n";
    // A healthy collection's result file reads back whole.
    EXPECT_EQ(summaryText.find("The result file is damaged"), std::string::npos) << summaryText;
    // Where the summary saw a reason active, the records show it too.
    if (summaryText.find("Filtered CPU Throttling Reasons Summary") != std::string::npos) {
        EXPECT_GT(filteredRecords, 0u) << output << ".halvorix.txt";
    }

    const std::vector<SampleRow> rows = sampleRows(summary);
    ASSERT_FALSE(rows.empty()) << summaryText;
    std::map<std::string, std::map<std::string, SampleRow>> byTable;  // C-state level -> entity -> row
    for (const SampleRow& row : rows) {
        // The intervals of a series follow each other: they cover no more than the run. A series of
        // n samples has n - 1 intervals between them, whose average the table gives to 2 decimals.
        EXPECT_LE((row.samples - 1) * row.averageMs, runMs + 1 + row.samples * 0.005)
            << row.title << " / " << row.entity;
        for (const char* level : {"Package", "Core"}) {
            if (row.title == std::string(level) + " C-State Summary: Total Samples Received") {
                byTable[level][row.entity] = row;
            }
        }
    }
    ASSERT_FALSE(byTable["Package"].empty()) << summaryText;
    ASSERT_FALSE(byTable["Core"].empty()) << summaryText;
    // Every processor's samples reach its package: more samples than any of its cores has.
    for (const auto& [package, packageRow] : byTable["Package"]) {
        for (const auto& [core, coreRow] : byTable["Core"]) {
            if (core.rfind(package + "/", 0) != 0) continue;
            EXPECT_GT(packageRow.samples, coreRow.samples) << package << " / " << core;
        }
    }
    // The SoC temperature is read by every processor at one moment as one value: it steps
    // through its values over the run, each taking a share of it.
    const auto soc = table(summary, "SoC Domain Temperatures Summary - Sampled: Approximated Residency (Percentage)",
                           " (%)");
    for (const auto& [entity, shares] : soc) {
        size_t held = 0;
        for (const auto& [temperature, percent] : shares) held += percent > 0 ? 1 : 0;
        EXPECT_GT(held, 1u) << entity << "\n" << summaryText;
    }
}

}  // namespace
