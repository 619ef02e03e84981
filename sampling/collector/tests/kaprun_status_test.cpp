// The status line kaprun prints when a request fails: a text that names an
// event, an event list or the request gets that argument from the request.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kaprun_status.h"

namespace {

// Hands a built set of options and a status code to kaprunPrintStatus and compares everything it
// writes with the expected text. Each table row gives a request, its events with their own error
// codes, and a status; the test body turns the row into options, and the helper sends the output
// through a temporary file to get it back as a string. The options only point at the entries and
// names, so those locals must outlive the print call.
std::string printed(const __OPTIONS& options, unsigned int status) {
    std::FILE* file = std::tmpfile();
    kaprunPrintStatus(options, status, file);
    // Reading right after writing on one stream needs a reposition between them; without it the
    // read would also start at the end of the text.
    std::rewind(file);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    std::fclose(file);
    return out;
}

struct EventSpec {
    const char* name;
    // Goes into the entry's error_code; the rows use 0 for an event that has no error of its own.
    uint32_t errorCode;
};

struct StatusCase {
    const char* name;
    uint32_t request;
    std::vector<EventSpec> events;
    unsigned int status;
    // The whole output, with prefix and final newline, since the comparison is for equality.
    const char* expected;
};

class KaprunStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(KaprunStatusTest, TextGetsItsArgumentFromTheRequest) {
    const StatusCase& c = GetParam();
    __OPTIONS options{};
    options.request = c.request;
    std::vector<KAP_EVENT_ENTRY> entries(c.events.size() + 1);  // ends with an entry without a name
    std::vector<std::string> names;
    // Keeps the strings from moving as the list grows; a reallocation would leave the name
    // pointers stored in earlier entries dangling.
    names.reserve(c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
        names.emplace_back(c.events[i].name);
        entries[i].name = &names.back()[0];
        entries[i].error_code = c.events[i].errorCode;
    }
    options.params.events = c.events.empty() ? nullptr : entries.data();
    // Leaves out the closing entry: two events give three entries and a count of 2.
    options.params.num_events = static_cast<uint32_t>(c.events.size());
    EXPECT_EQ(printed(options, c.status), c.expected);
}

// Both codes are 0, so a status such as 177 matches neither event and the text names both, joined
// by a comma.
const std::vector<EventSpec> c_two = {{"INST_RETIRED.ANY", 0}, {"BR_INST_RETIRED.ALL_BRANCHES", 0}};

// The lambda turns each row's name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, KaprunStatusTest,
    testing::Values(
        StatusCase{"RequestCode", KAP_REQUEST_START, {}, 159,
                   "ERROR: The sampling driver could not be opened, or gave no version, for request 1.\n"},
        StatusCase{"RequestCodeOfAStop", KAP_REQUEST_STOP, c_two, 159,
                   "ERROR: The sampling driver could not be opened, or gave no version, for request 2.\n"},
        // The event whose own error is the status is the one named.
        StatusCase{"EventWithThatError", KAP_REQUEST_START, {{"A.ONE", 0}, {"B.TWO", 9}}, 9, "ERROR: Unknown event: B.TWO\n"},
        StatusCase{"FirstEventWithThatError", KAP_REQUEST_START, {{"A.ONE", 224}, {"B.TWO", 224}}, 224,
                   "ERROR: Event A.ONE requires a feature this platform lacks.\n"},
        StatusCase{"EventWithAnotherErrorIsNotBlamed", KAP_REQUEST_START, {{"A.ONE", 9}, {"B.TWO", 223}}, 223,
                   "ERROR: Event B.TWO cannot be used in this mode.\n"},
        // No event carries the status: the request's events are named.
        StatusCase{"NoEventWithThatError", KAP_REQUEST_START, c_two, 177,
                   "ERROR: Event INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES is not supported on this platform.\n"},
        StatusCase{"OneEventListed", KAP_REQUEST_START, {{"INST_RETIRED.ANY", 0}}, 238,
                   "ERROR: Event INST_RETIRED.ANY cannot be counted with the other events.\n"},
        StatusCase{"NoEventsListed", KAP_REQUEST_START, {}, 177,
                   "ERROR: Event (default events) is not supported on this platform.\n"},
        StatusCase{"ListOfTheRequest", KAP_REQUEST_START, c_two, 179,
                   "ERROR: Collecting events: INST_RETIRED.ANY,BR_INST_RETIRED.ALL_BRANCHES\n"},
        StatusCase{"ListOfNoEvents", KAP_REQUEST_START, {}, 179, "ERROR: Collecting events: (default events)\n"},
        // Texts without arguments print as they are.
        StatusCase{"PlainText", KAP_REQUEST_START, c_two, 87, "ERROR: The sampling driver cannot be opened.\n"},
        StatusCase{"UnknownCode", KAP_REQUEST_START, {}, 99999, "ERROR: Unknown error code.\n"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
