// Diagnostic printers: prefixes, the mode that prints nothing, the look-up
// fallbacks, one newline per diagnostic.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "kap_print.h"
#include "kap_status.h"
#include "plxk.h"
#include "qdrw.h"

namespace kap {

void PrintTo(const Status& status, std::ostream* out) { *out << status.code; }

}  // namespace kap

namespace {

struct Captured {
    std::FILE* file = std::tmpfile();
    ~Captured() { std::fclose(file); }
    std::string text() {
        std::rewind(file);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
            out.append(buf, n);
        }
        return out;
    }
};

struct PrintCase {
    const char* name;
    int (*print)(unsigned int, std::FILE*, unsigned int, ...);
    unsigned int mode;
    unsigned int code;
    const char* expected;
};

class KapPrintTest : public testing::TestWithParam<PrintCase> {};

TEST_P(KapPrintTest, PrintsTheCodesTextWithItsPrefix) {
    const PrintCase& c = GetParam();
    Captured out;
    c.print(c.mode, out.file, c.code, 7u);
    EXPECT_EQ(out.text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KapPrintTest,
    testing::Values(PrintCase{"error_with_argument", KAP_Print_Error, 0, 159,
                              "ERROR: The sampling driver could not be opened, or gave no version, for request 7.\n"},
                    PrintCase{"warning", KAP_Print_Warning, 1, 26, "WARNING: Out of memory.\n"},
                    PrintCase{"info", KAP_Print_Info, 0, 56, "INFO: CPU number out of range.\n"},
                    PrintCase{"message_without_prefix", KAP_Print_Message, 0, 41, "Invalid option, or no events given.\n"},
                    PrintCase{"silent_mode_error", KAP_Print_Error, 2, 159, ""},
                    PrintCase{"silent_mode_message", KAP_Print_Message, 2, 41, ""},
                    // An unknown code prints the text of the look-up's own answer, as plain text.
                    PrintCase{"unknown_code", KAP_Print_Error, 0, 99999, "ERROR: Unknown error code.\n"}),
    [](const testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// Every status the collector ends a request or a tool with has a text of its own,
// which takes the argument the status names: the rows are the collector's list of
// its statuses, so a status added there is checked here.
class KapStatusTextTest : public testing::TestWithParam<kap::Status> {};

TEST_P(KapStatusTextTest, StatusHasItsOwnText) {
    const kap::Status& status = GetParam();
    Captured out;
    switch (status.argument) {
    case kap::StatusArgument::None: KAP_Print_Error(0, out.file, status.code); break;
    case kap::StatusArgument::Text: KAP_Print_Error(0, out.file, status.code, "EVENT.NAME"); break;
    case kap::StatusArgument::Number: KAP_Print_Error(0, out.file, status.code, 4321u); break;
    }
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Unknown error code."), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n') << text;
    if (status.argument == kap::StatusArgument::Text) {
        EXPECT_NE(text.find("EVENT.NAME"), std::string::npos) << text;
    } else if (status.argument == kap::StatusArgument::Number) {
        EXPECT_NE(text.find("4321"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, KapStatusTextTest, testing::ValuesIn(kap::c_statuses),
                         [](const testing::TestParamInfo<kap::Status>& info) {
                             return std::to_string(info.param.code);
                         });

// The marker and trace-file libraries' own codes, which a marker file's set-up
// passes on as the status of a start, have texts too.
constexpr unsigned int c_passedOnCodes[] = {
    QDRW_E_NO_SECTION, QDRW_E_NEED_BUFFER, QDRW_E_FORMAT, QDRW_E_STATE, QDRW_E_STREAM, QDRW_E_MODE, QDRW_E_READ,
    PLXK_E_TOO_MANY_STREAMS, PLXK_E_NO_STREAM_TYPE, PLXK_E_KIND, PLXK_E_LAYOUT, PLXK_E_TYPED, PLXK_E_NO_STREAM,
    PLXK_E_WRONG_KIND, PLXK_E_NO_MARKER_STREAM, PLXK_E_INVALID, PLXK_E_HANDLE};

class KapPassedOnCodeTextTest : public testing::TestWithParam<unsigned int> {};

TEST_P(KapPassedOnCodeTextTest, CodeHasItsOwnText) {
    Captured out;
    KAP_Print_Error(0, out.file, GetParam());
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Unknown error code."), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Codes, KapPassedOnCodeTextTest, testing::ValuesIn(c_passedOnCodes),
                         [](const testing::TestParamInfo<unsigned int>& info) {
                             return std::to_string(info.param);
                         });

TEST(KapPrintTest, VersionBannerCarriesTheBuildDateAndTime) {
    const std::regex banner(R"(KAP Version: 5\.62 Beta built on [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(std::string(kap_output_version), banner)) << kap_output_version;
}

}  // namespace
