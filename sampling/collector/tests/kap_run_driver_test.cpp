// The run driver in-process: what it keeps of the session's texts when the
// request ends early (a refused rerun-on-count request without a driver).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kap_run_internal.h"

namespace {

struct LogFileCase {
    const char* name;
    bool openable;
};

class KapRunDriverLogTest : public testing::TestWithParam<LogFileCase> {
protected:
    void SetUp() override {
        m_saved = p_options;
        p_options = &m_options;
        m_options.request = KAP_REQUEST_START;
        m_options.run.rerun_on_count = 1;
        m_options.params.presilicon = 1;
        char dir[] = "/tmp/kap-run-driver-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        p_options = m_saved;
        std::free(log_filename);
        log_filename = nullptr;
        ::unlink((m_dir + "/kap.log").c_str());
        ::rmdir(m_dir.c_str());
    }

    __OPTIONS m_options{};
    __OPTIONS* m_saved = nullptr;
    std::string m_dir;
};

TEST_P(KapRunDriverLogTest, LogNameIsKeptOnlyWhileItOpens) {
    const std::string name = m_dir + (GetParam().openable ? "/kap.log" : "/missing/kap.log");
    log_filename = ::strdup(name.c_str());
    testing::internal::CaptureStderr();
    kap::kap_Handler(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string refused = "Error: could not open log file \"" + name + "\".\n";
    EXPECT_EQ(err.find(refused) == std::string::npos, GetParam().openable) << err;
    EXPECT_EQ(log_filename != nullptr, GetParam().openable);
}

INSTANTIATE_TEST_SUITE_P(LogFiles, KapRunDriverLogTest,
                         testing::Values(LogFileCase{"Openable", true}, LogFileCase{"InAMissingDirectory", false}),
                         [](const testing::TestParamInfo<LogFileCase>& info) { return std::string(info.param.name); });

}  // namespace
