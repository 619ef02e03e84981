// Diagnostic printers: prefixes, the mode that prints nothing, the look-up
// fallbacks, one newline per diagnostic.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "kap_print.h"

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

// Every status the collector ends a request with has a text of its own.
class KapStatusTextTest : public testing::TestWithParam<unsigned int> {};

TEST_P(KapStatusTextTest, StatusHasItsOwnText) {
    Captured out;
    KAP_Print_Error(0, out.file, GetParam());
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("ERROR: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Unknown error code."), std::string::npos) << GetParam();
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Statuses, KapStatusTextTest,
                         testing::Values(4u, 8u, 10u, 22u, 26u, 31u, 36u, 37u, 38u, 40u, 41u, 44u, 47u, 51u, 53u, 56u, 57u,
                                         58u, 59u, 61u, 63u, 66u, 72u, 73u, 87u, 97u, 144u, 150u, 156u, 157u, 164u,
                                         168u, 173u, 174u, 176u, 185u, 188u, 189u, 193u, 194u, 197u, 207u, 214u, 225u,
                                         226u, 227u, 228u, 230u, 232u, 236u, 239u));

TEST(KapPrintTest, VersionBannerCarriesTheBuildDateAndTime) {
    const std::regex banner(R"(KAP Version: 5\.62 Beta built on [A-Z][a-z]{2} [ 0-9]\d \d{4} \d{2}:\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(std::string(kap_output_version), banner)) << kap_output_version;
}

}  // namespace
