// Forked children of hosts of the sampling family, whatever the moment of the
// fork and however a child ends: the parent's published outputs are the same
// bytes before and after every child ended, every stream of the trace is there,
// and every call answers what it answers without children. A child that calls
// the collector itself is refused while its parent's collection is alive (22,
// and nothing of the parent's changes) and collects into its own files before
// the parent began and after it ended.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "fake_tree.h"
#include "forked_child.h"

namespace {

struct Output {
    int status;
    std::string text;
};

Output capture(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while (pipe != nullptr && (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The streams qd7dump reads in a trace; -1 when it cannot read the trace whole.
int streamsOf(const std::string& trace) {
    const Output dump = capture("'" HX_QD7DUMP "' '" + trace + "' 2>&1");
    if (dump.status != 0) return -1;
    std::istringstream lines(dump.text);
    int streams = 0;
    for (std::string line; std::getline(lines, line);) streams += line.rfind("stream ", 0) == 0 ? 1 : 0;
    return streams;
}

struct Row {
    const char* host;
    const char* moment;
    const char* ending;
};

std::string nameOf(const testing::TestParamInfo<Row>& info) {
    std::string name = std::string(info.param.host) + "_" + info.param.moment + "_" + info.param.ending;
    for (char& c : name) c = c == '_' || std::isalnum(static_cast<unsigned char>(c)) ? c : 'x';
    return name;
}

class KapForkTable : public testing::TestWithParam<Row> {
protected:
    // Runs the host in a folder of its own; a row whose children are to land in
    // a call runs again until one did.
    std::string run(const Row& row, const std::string& tag) {
        constexpr int c_attempts = 8;
        Output out;
        for (int attempt = 0; attempt < c_attempts; ++attempt) {
            m_folder = hxtest::scratchDir() + "/kap-fork-" + tag + "-" + std::to_string(attempt);
            hxtest::FakeTree(m_folder).addDir("sim");
            hxtest::FakeTree(m_folder).addDir("tmp");
            hxtest::FakeTree(m_folder).addFile("profile.json", "{}");
            out = capture("cd '" + m_folder + "' && KAP_SIM_DIR='" + m_folder + "/sim' KAP_SIM_PROFILE='" + m_folder +
                          "/profile.json' TMPDIR='" + m_folder + "/tmp' '" HX_KAP_FORK_HOST "' " + row.host + " " +
                          row.moment + " " + row.ending + " '" + m_folder + "/out' 2>&1");
            EXPECT_EQ(out.status, 0) << out.text;
            if (std::string(row.moment) != "stop" || hxtest::toldValue(out.text, "children-in-call") > 0) break;
        }
        if (std::string(row.moment) == "stop") {
            EXPECT_GT(hxtest::toldValue(out.text, "children-in-call"), 0) << "no child landed in the call";
        }
        return out.text;
    }

    // What the host publishes without children, once per host.
    static const std::map<std::string, long long>& baseline(const std::string& host) {
        static std::map<std::string, std::map<std::string, long long>> s_told;
        static std::map<std::string, std::string> s_markerFiles;
        if (s_told.count(host) == 0) {
            KapForkTable table;
            const std::string text = table.run({host.c_str(), "none", "exit"}, host + "-none");
            s_told[host] = hxtest::toldValues(text);
            s_told[host]["streams"] = host == "kapapi" ? streamsOf(table.m_folder + "/out/t.qd7") : 0;
            s_markerFiles[host] = contents(table.m_folder + "/out/app.mrk");
            s_told[host]["marker-bytes"] = static_cast<long long>(s_markerFiles[host].size());
        }
        s_markerFile = s_markerFiles[host];
        return s_told[host];
    }

    void TestBody() override {}

    std::string m_folder;
    static std::string s_markerFile;
};

std::string KapForkTable::s_markerFile;

using KapForkOutputs = KapForkTable;

TEST_P(KapForkOutputs, ChildrenChangeNothingOfTheParents) {
    const Row row = GetParam();
    const std::string host = row.host;
    const std::map<std::string, long long> without = baseline(host);
    const std::string text = run(row, nameOf({row, 0}));
    const std::map<std::string, long long> told = hxtest::toldValues(text);
    EXPECT_GT(told.at("children"), 0) << text;
    EXPECT_EQ(told.at("children-ended") + told.at("children-held-by-sanitizer"), told.at("children")) << text;
    EXPECT_EQ(told.at("changed"), 0) << text;
    EXPECT_EQ(told.at("outputs"), without.at("outputs")) << text;
    if (host == "kapapi") {
        for (const char* call : {"initialize", "parse", "output", "prepare", "start", "stop", "cleanup"}) {
            EXPECT_EQ(told.at(call), 0) << call << "\n" << text;
        }
        EXPECT_EQ(streamsOf(m_folder + "/out/t.qd7"), without.at("streams")) << text;
    } else {
        EXPECT_EQ(told.at("open"), 0) << text;
        EXPECT_EQ(told.at("markers"), 0) << text;
        EXPECT_EQ(told.at("close"), 0) << text;
        EXPECT_TRUE(contents(m_folder + "/out/app.mrk") == s_markerFile) << "the marker file differs from one written without children";
    }
}

constexpr Row c_outputRows[] = {
    {"kapapi", "collecting", "exit"}, {"kapapi", "collecting", "return"}, {"kapapi", "collecting", "_exit"},
    {"kapapi", "collecting", "live"}, {"kapapi", "stop", "exit"},         {"kapapi", "stop", "return"},
    {"kapapi", "stop", "_exit"},      {"kapapi", "stop", "live"},         {"kapapi", "after", "exit"},
    {"kapapi", "after", "return"},    {"kapapi", "after", "_exit"},       {"kapapi", "after", "live"},
    {"plxk", "collecting", "exit"},   {"plxk", "collecting", "return"},   {"plxk", "collecting", "_exit"},
    {"plxk", "collecting", "live"},   {"plxk", "stop", "exit"},           {"plxk", "stop", "return"},
    {"plxk", "stop", "_exit"},        {"plxk", "stop", "live"},           {"plxk", "after", "exit"},
    {"plxk", "after", "return"},      {"plxk", "after", "_exit"},         {"plxk", "after", "live"},
};

INSTANTIATE_TEST_SUITE_P(Moments, KapForkOutputs, testing::ValuesIn(c_outputRows), nameOf);

using KapForkCalls = KapForkTable;

// A child's own collection: refused while the parent's is alive, whole in its
// own folder before the parent began and after it ended.
TEST_P(KapForkCalls, AChildCollectsOnlyOutsideItsParentsCollection) {
    const Row row = GetParam();
    const std::map<std::string, long long> without = baseline("kapapi");
    const std::string text = run(row, nameOf({row, 0}));
    const std::map<std::string, long long> told = hxtest::toldValues(text);
    const std::string moment = row.moment;
    const bool alive = moment != "before" && moment != "done";
    EXPECT_GT(told.at("children"), 0) << text;
    EXPECT_EQ(told.at("children-ended") + told.at("children-held-by-sanitizer"), told.at("children")) << text;
    if (told.at("children-held-by-sanitizer") > 0) GTEST_SKIP() << "a child was held by the sanitizer runtime";
    if (alive) {
        // Every call of every child was refused: its initialise, parse, start,
        // pause, resume, flush, stop, command-line door and clean-up.
        EXPECT_EQ(told.at("child-refused"), 9) << text;
        EXPECT_EQ(told.at("child-initialize"), 22) << text;
        EXPECT_EQ(told.at("child-parse"), 22) << text;
        EXPECT_NE(text.find("A sampling collection cannot begin in a forked child while its parent's collection is "
                            "in progress."),
                  std::string::npos)
            << text;
    } else {
        for (const char* call : {"child-initialize", "child-parse", "child-output", "child-prepare", "child-start",
                                 "child-stop", "child-cleanup"}) {
            EXPECT_EQ(told.at(call), 0) << call << "\n" << text;
        }
        EXPECT_EQ(told.at("child-refused"), 0) << text;
        EXPECT_EQ(streamsOf(m_folder + "/out/child/c.qd7"), without.at("streams")) << text;
    }
    for (const char* call : {"initialize", "parse", "output", "prepare", "start", "stop", "cleanup"}) {
        EXPECT_EQ(told.at(call), 0) << call << "\n" << text;
    }
    EXPECT_EQ(told.at("changed"), 0) << text;
    EXPECT_EQ(told.at("outputs"), without.at("outputs")) << text;
    EXPECT_EQ(streamsOf(m_folder + "/out/t.qd7"), without.at("streams")) << text;
}

constexpr Row c_callRows[] = {
    {"kapapi", "before", "call"}, {"kapapi", "collecting", "call"}, {"kapapi", "stop", "call"},
    {"kapapi", "after", "call"},  {"kapapi", "done", "call"},
};

INSTANTIATE_TEST_SUITE_P(Moments, KapForkCalls, testing::ValuesIn(c_callRows), nameOf);

}  // namespace
