// Continuous collections on the reference simulated machine with the shipped
// configuration: the engine streams the package and core C-state residencies
// and the frequency of every CPU, period by period, to a recording writer. The
// machine's profile gives every core 20 % C1 and 50 % C6 (so 30 % C0), the
// package 40 % C6 (60 % C0), and APERF at 5/6 of MPERF, i.e. 2000 MHz on its
// 2400 MHz processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../testing/reference_engine.h"

namespace fs = std::filesystem;

namespace {

struct Point {
    std::string metric;
    uint64_t timestamp = 0;
    std::string entity;
    std::string state;
    double value = 0;
    uint64_t duration = 0;
};

// The recording writer's lines: points grouped by the period whose flush they preceded.
struct Recording {
    std::vector<std::string> lines;
    std::vector<std::vector<Point>> periods{1};

    explicit Recording(const fs::path& path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            if (line == "flush") {
                periods.emplace_back();
            } else if (const std::vector<std::string> fields = hxtest::pointFields(line); !fields.empty()) {
                periods.back().push_back(
                    {fields[1], std::stoull(fields[2]), fields[3], fields[4], std::stod(fields[5]), std::stoull(fields[6])});
            }
        }
    }
};

class ReferenceContinuous : public hxtest::ReferenceEngineTest {
protected:
    Controller::CommandLineArgs args(const std::string& name, std::vector<std::string> features) const {
        Controller::CommandLineArgs a = ReferenceEngineTest::args(name, std::move(features));
        a.continuous = true;
        a.continuousPeriod = 200;
        return a;
    }
    int collect(Controller::CommandLineArgs& a) {
        if (m_controller->configure(m_system, a) != 0 || !m_controller->requiresCollection(a)) {
            return -2;
        }
        return m_controller->runCollection(m_system, a, m_configs, m_outputConfigs, nullptr);
    }
};

TEST_F(ReferenceContinuous, StreamsResidenciesAndFrequenciesEveryPeriod) {
    auto a = args("stream", {"cpu-pkgc-continuous", "cpu-core-cstate-continuous", "cpu-frequency-continuous"});
    ASSERT_EQ(collect(a), 0) << m_log.all();
    const Recording rec(m_dir / "stream.rec");
    ASSERT_FALSE(rec.lines.empty()) << m_log.all();
    EXPECT_EQ(rec.lines.front(), "init continuous");
    EXPECT_EQ(rec.lines.back(), "fini");

    // Expected share (percent) of every state; the frequency in MHz.
    const std::map<std::string, double> shares{{"PC0", 60}, {"PC6", 40}, {"CC0", 30}, {"CC1", 20}, {"CC6", 50}};
    const std::set<std::string> everyEntity{"Package_0", "Core_0", "Core_1", "Core_2", "Core_3",
                                            "Thread_0",  "Thread_1", "Thread_2", "Thread_3"};
    size_t periodsWithAll = 0;
    size_t points = 0;
    for (const std::vector<Point>& period : rec.periods) {
        // Per entity and state over the period: the sums of the values and
        // durations (residencies), or of the frequencies and their count.
        std::map<std::pair<std::string, std::string>, std::pair<double, double>> sums;
        std::set<std::string> entities;
        for (const Point& p : period) {
            ++points;
            entities.insert(p.entity);
            auto& sum = sums[{p.entity, p.state}];
            if (p.metric == "CPU Frequency") {
                EXPECT_EQ(p.entity.rfind("Thread_", 0), 0u) << p.entity;
                EXPECT_EQ(p.state, "Frequency");
                sum.first += p.value;
                sum.second += 1;
                continue;
            }
            ASSERT_TRUE(p.metric == "Package C-State Residency" || p.metric == "Core C-State Residency") << p.metric;
            EXPECT_EQ(p.entity.rfind(p.metric[0] == 'P' ? "Package_" : "Core_", 0), 0u) << p.entity;
            ASSERT_EQ(shares.count(p.state), 1u) << p.state;
            EXPECT_GT(p.duration, 0u);
            sum.first += p.value;
            sum.second += static_cast<double>(p.duration);
        }
        for (const auto& [key, sum] : sums) {
            if (key.second == "Frequency") {
                EXPECT_NEAR(sum.first / sum.second, 2000.0, 60.0) << key.first;
            } else {
                EXPECT_NEAR(100.0 * sum.first / sum.second, shares.at(key.second), 3.0) << key.first << "/" << key.second;
            }
        }
        periodsWithAll += entities == everyEntity;
    }
    // Every period that carries points carries every entity's; at least two do
    // (a second in 200 ms periods, however slowly the machine runs).
    EXPECT_GE(periodsWithAll, 2u) << m_log.all();
    EXPECT_GT(points, 0u);
}

// The features are for continuous collections only: a file-mode collection
// selects them, and their plug-in refuses them with its own warning.
TEST_F(ReferenceContinuous, FileCollectionRefusesTheContinuousFeatures) {
    g_pluginEnvironment->debugLevel = 2;
    auto a = args("file", {"cpu-frequency-continuous"});
    a.continuous = false;
    EXPECT_NE(collect(a), 0);
    const std::string log = m_log.all();
    EXPECT_NE(log.find("WARNING: cpu-frequency-continuous: Should only be used in continuous mode!\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("1ERROR: Cannot collect feature: cpu-frequency-continuous\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Unknown feature name"), std::string::npos) << log;
}

}  // namespace
