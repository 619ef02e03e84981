// A file-mode collection through the telemetry library samples at its
// interval, as the engine's own polled collections do: every capability the
// engine offers in file mode on a shipped simulated machine (the build makes
// one program per machine), post-processed, shows in its summary one sample
// per entity per interval (no intervals of a few microseconds between the
// processors' samples of one moment), and in its text records no sliver of a
// period.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
// Collections made at most until one ran on a machine that kept time: a thread that
// sleeps an interval at a time beside it woken this late at most, on average and at worst.
constexpr int c_attempts = 5;
constexpr double c_keptTimeMeanMs = 3;
constexpr double c_keptTimeLatestMs = 15;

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

// A thread of the test that sleeps an interval at a time while a collection runs, as
// the engine's poll does, and measures how late the machine woke it.
class WakeProbe {
public:
    struct Lateness {
        double meanMs = 0;
        double latestMs = 0;
    };

    WakeProbe()
        : m_thread([this] {
              while (!m_stop.load()) {
                  const auto asleep = std::chrono::steady_clock::now();
                  std::this_thread::sleep_for(std::chrono::milliseconds(c_intervalMs));
                  const auto late = std::chrono::steady_clock::now() - asleep - std::chrono::milliseconds(c_intervalMs);
                  const double lateMs = std::chrono::duration<double, std::milli>(late).count();
                  m_totalMs += lateMs;
                  m_lateness.latestMs = std::max(m_lateness.latestMs, lateMs);
                  ++m_wakes;
              }
          }) {}
    ~WakeProbe() { stop(); }
    WakeProbe(const WakeProbe&) = delete;
    WakeProbe& operator=(const WakeProbe&) = delete;

    Lateness stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        if (m_wakes > 0) m_lateness.meanMs = m_totalMs / m_wakes;
        return m_lateness;
    }

private:
    std::atomic<bool> m_stop{false};
    Lateness m_lateness;
    double m_totalMs = 0;
    int m_wakes = 0;
    std::thread m_thread;
};

// What one collection of every file-mode capability left, and how its run went.
struct Collected {
    std::string output;
    double runMs = 0;        // from qvlStart called to qvlStop returned
    WakeProbe::Lateness wakes;  // the probe's
};

class FileModeSamples : public testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("HX_SIM_PROFILE", HX_MACHINE_PROFILE, 1);
        setenv("HX_SIM_DRIVER", "1", 1);
        setenv("HX_SYSROOT", HX_MACHINE_SYSROOT, 1);
    }

    // A collection of c_intervals intervals and its aggregation, into a folder of its own.
    static Collected collect(int attempt) {
        Collected run;
        qvlSession* session = nullptr;
        EXPECT_EQ(qvlInitialize(&session), 0);
        const char* document = nullptr;
        EXPECT_EQ(qvlGetCapabilities(session, &document), 0);
        std::vector<std::string> asked;
        for (const std::string& name : hx_test::offeredCapabilities(document)) {
            if (name.find("-continuous") == std::string::npos) asked.push_back(name);
        }
        EXPECT_FALSE(asked.empty()) << document;
        const fs::path directory = fs::path(HX_FILE_MODE_OUTPUT_DIR) / std::to_string(attempt);
        fs::remove_all(directory);
        fs::create_directories(directory);
        run.output = (directory / "run").string();
        EXPECT_EQ(qvlConfigure(session,
                               hx_test::collectionConfiguration(false, c_intervalMs * 1000000, asked, run.output).c_str()),
                  0);
        const auto started = std::chrono::steady_clock::now();
        {
            WakeProbe probe;
            EXPECT_EQ(qvlStart(session), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(c_intervalMs * c_intervals + c_intervalMs / 2));
            EXPECT_EQ(qvlStop(session), 0);
            run.runMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            run.wakes = probe.stop();
        }
        EXPECT_EQ(qvlAggregateData(session), 0);
        EXPECT_EQ(qvlDestroy(session), 0);
        return run;
    }
};

// The polls keep to the collection's schedule: a run has no more polls than its
// time allows, and every entity is sampled at every one (but for the start's or the
// stop's), so processors sampled apart count no more samples than the polls. A
// loaded machine holds polls up (the average grows) and may hold the start past the
// first polls due, which then follow it at once (an average of 74 ms in a CI run):
// the average keeps to the interval where the machine kept time. The collection is
// made again, a few times at most, until a thread of the test that sleeps an
// interval at a time beside it was woken on time and the polls kept the interval;
// the engine's own thread may still be held where the probe was not (131 ms on
// average beside a probe 2.2 ms late in a busy CI run), so a run that kept time
// off the interval is made again too, and fails the test only if no run holds it.
TEST_F(FileModeSamples, OneSamplePerEntityPerInterval) {
    std::string keptTimeOffPace;
    for (int attempt = 1; attempt <= c_attempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const Collected run = collect(attempt);
        if (HasFailure()) return;
        const std::string& output = run.output;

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
        // The run's polls: one an interval or more after another, besides those of the start and the
        // stop (which may follow the last poll closely).
        const double polls = run.runMs / c_intervalMs + 3;
        int mostSamples = 0;
        for (const SampleRow& row : rows) mostSamples = std::max(mostSamples, row.samples);
        const bool keptTime = run.wakes.meanMs <= c_keptTimeMeanMs && run.wakes.latestMs <= c_keptTimeLatestMs;
        std::string offPace;
        for (const SampleRow& row : rows) {
            if (row.samples < 3) continue;  // read at the start and end only
            EXPECT_LE(row.samples, polls) << row.where << ": " << run.runMs << " ms";
            EXPECT_GE(row.samples, mostSamples - 2) << row.where << ": sampled at fewer polls than others";
            if (row.averageMs <= c_intervalMs * 0.8 || row.averageMs >= c_intervalMs * 1.2) {
                offPace += row.where + ": " + std::to_string(row.averageMs) + " ms on average\n";
            }
        }
        if (HasFailure()) return;
        if (keptTime && offPace.empty()) return;
        std::printf("note: attempt %d: the probe was woken %.1f ms late on average, at most %.1f\n%s", attempt,
                    run.wakes.meanMs, run.wakes.latestMs, offPace.c_str());
        if (keptTime) keptTimeOffPace = offPace;
    }
    // A machine that kept time in some attempt and never polled at the interval: the engine's pace.
    EXPECT_TRUE(keptTimeOffPace.empty()) << "polled off the interval of " << c_intervalMs
                                         << " ms in every attempt, the last that kept time:\n" << keptTimeOffPace;
    if (keptTimeOffPace.empty()) {
        std::printf("note: the polls' pace was not held to the interval: the machine kept time in no attempt\n");
    }
}

}  // namespace
