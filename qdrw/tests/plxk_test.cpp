// Marker library: streams of the four kinds written to a marker file, read
// back by enumeration, and the refusals of each operation.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "plxk.h"
#include "samputil.h"

namespace {

// One call of the trace-file library made to fail with `code` (0: none) for
// `stream`, and for the section calls only for `section`.
struct Failure {
    const char* call = "";
    unsigned int stream = 0;
    unsigned int section = 0;
    unsigned int code = 0;
};
Failure s_failure;

// Calls without a section leave `section` at 0, so a failure meant for one of them must keep its
// section at 0 to match.
bool failing(const char* call, unsigned int stream, unsigned int section = 0) {
    return s_failure.code != 0 && std::strcmp(s_failure.call, call) == 0 && s_failure.stream == stream &&
           s_failure.section == section;
}

template <typename Fn>
Fn library(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Stand in for the library's readers, failing the chosen call; every other
// call is the library's own.
extern "C" unsigned int QDRW_get_stream_info(QDRW_HANDLE h, unsigned int stream, unsigned int size,
                                             QDRW_STREAM_INFO* info, unsigned int* returned) {
    // Looked up on the first call and kept. The decltype takes the pointer type from the header's
    // declaration, so a changed signature shows up when compiling.
    static const auto s_real = library<decltype(&QDRW_get_stream_info)>("QDRW_get_stream_info");
    // A forced failure returns before the real call, so `info` and `returned` stay as the caller
    // left them.
    if (failing("QDRW_get_stream_info", stream)) return s_failure.code;
    return s_real(h, stream, size, info, returned);
}

extern "C" unsigned int QDRW_reading_stream(QDRW_HANDLE h, unsigned int stream) {
    static const auto s_real = library<decltype(&QDRW_reading_stream)>("QDRW_reading_stream");
    if (failing("QDRW_reading_stream", stream)) return s_failure.code;
    return s_real(h, stream);
}

extern "C" unsigned int QDRW_reading_stream_section(QDRW_HANDLE h, unsigned int stream, unsigned int section) {
    static const auto s_real = library<decltype(&QDRW_reading_stream_section)>("QDRW_reading_stream_section");
    // The walk opens more than one section of a stream, so the stream number alone would not say
    // which opening is to fail.
    if (failing("QDRW_reading_stream_section", stream, section)) return s_failure.code;
    return s_real(h, stream, section);
}

extern "C" unsigned int QDRW_get_user_defined_stream(QDRW_HANDLE h, unsigned int stream, unsigned int size,
                                                     void* data, unsigned int* returned) {
    static const auto s_real = library<decltype(&QDRW_get_user_defined_stream)>("QDRW_get_user_defined_stream");
    if (failing("QDRW_get_user_defined_stream", stream)) return s_failure.code;
    return s_real(h, stream, size, data, returned);
}

extern "C" unsigned int QDRW_done_stream_section(QDRW_HANDLE h, unsigned int stream, unsigned int section) {
    static const auto s_real = library<decltype(&QDRW_done_stream_section)>("QDRW_done_stream_section");
    // The real call is left out here as well, so for the library the section is still open after
    // the forced failure.
    if (failing("QDRW_done_stream_section", stream, section)) return s_failure.code;
    return s_real(h, stream, section);
}

extern "C" unsigned int QDRW_done_stream(QDRW_HANDLE h, unsigned int stream) {
    static const auto s_real = library<decltype(&QDRW_done_stream)>("QDRW_done_stream");
    if (failing("QDRW_done_stream", stream)) return s_failure.code;
    return s_real(h, stream);
}

namespace {

// Widens byte by byte, so the scratch directory and the name have to be plain ASCII.
std::wstring scratchPath(const std::string& name) {
    const std::string p = hxtest::scratchDir() + "/" + name;
    return std::wstring(p.begin(), p.end());
}

// Collects log lines for as long as it lives. The sink is registered with `this`, so the object
// must stay at its address, and the destructor takes the sink away before the pointer goes stale.
struct LogCapture {
    std::vector<std::pair<unsigned int, std::string>> lines;
    LogCapture() { SAMPUTIL_Set_Log_Sink(&LogCapture::sink, this); }
    ~LogCapture() { SAMPUTIL_Set_Log_Sink(nullptr, nullptr); }
    static void sink(unsigned int level, const char* line, void* self) {
        // The line is copied into a std::string, so it can be compared long after the logging call
        // has returned.
        static_cast<LogCapture*>(self)->lines.emplace_back(level, line);
    }
    // The whole line has to match, its trailing newline included.
    bool has(unsigned int level, const std::string& line) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second == line) {
                return true;
            }
        }
        return false;
    }
};

// Writes a marker file with `streams` wall-clock streams (ids 100, 101, ...).
std::wstring writeMarkerFile(const std::string& name, unsigned int streams) {
    const std::wstring path = scratchPath(name);
    PLXK_HANDLE h = nullptr;
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_MARKER), 0u);
    // Each stream is typed first, then given its start time and one marker, and finished before
    // the next is created. The layout 7, 6 and the start 5000 + i are the values the batch test
    // reads back.
    for (unsigned int i = 0; i < streams; ++i) {
        const std::wstring streamName = L"Markers " + std::to_wstring(i);
        EXPECT_EQ(PLXK_create(h, 100 + i, streamName.c_str()), 0u);
        EXPECT_EQ(PLXK_set_type(h, 100 + i, PLXK_KIND_WALLCLOCK, 7, 6), 0u);
        EXPECT_EQ(PLXK_set_start_wallclock(h, 100 + i, 5000 + i), 0u);
        EXPECT_EQ(PLXK_add_wallclock_marker(h, 100 + i, 7000 + i, 1, 2, 3, 42), 0u);
        EXPECT_EQ(PLXK_done(h, 100 + i), 0u);
    }
    EXPECT_EQ(PLXK_close(h), 0u);
    return path;
}

// One entry in `counts` and `nulls` for each call of the callback, while `descs` joins the
// descriptions of all calls into one flat list.
struct Batches {
    std::vector<unsigned int> counts;
    std::vector<bool> nulls;
    std::vector<PLXK_DESC> descs;
    unsigned int stopAfter = 0;  // 0: never stop
};

unsigned int onBatch(const PLXK_DESC* d, unsigned int count, void* user) {
    auto* b = static_cast<Batches*>(user);
    b->counts.push_back(count);
    b->nulls.push_back(d == nullptr);
    // In the empty call `d` is null and `count` 0. Adding 0 to a null pointer is allowed in C++,
    // so this inserts an empty range.
    b->descs.insert(b->descs.end(), d, d + count);
    // 0 asks the walk to stop, 1 to go on. The current call is already counted: with stopAfter 1
    // the first call answers 0, and so would any later one.
    return b->stopAfter != 0 && b->counts.size() >= b->stopAfter ? 0 : 1;
}

// For walks that are expected to succeed: a result other than 0 from the enumeration fails the
// test here. Walks that should fail call the library directly.
Batches enumerate(const std::wstring& path, unsigned int stopAfter = 0) {
    PLXK_HANDLE h = nullptr;
    EXPECT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
    Batches b;
    b.stopAfter = stopAfter;
    EXPECT_EQ(PLXK_enumerate_markers(h, onBatch, &b), 0u);
    EXPECT_EQ(PLXK_close(h), 0u);
    return b;
}

// Number of streams in the file and the count expected in each call of the callback, in order.
struct BatchCase {
    unsigned int streams;
    std::vector<unsigned int> counts;
};

class PlxkBatchTest : public testing::TestWithParam<BatchCase> {};

TEST_P(PlxkBatchTest, EnumeratesDescriptionsInBatchesOfTwenty) {
    const BatchCase& c = GetParam();
    // The stream count is part of the file name, so the cases do not write over each other's
    // files.
    const Batches b = enumerate(writeMarkerFile("batches" + std::to_string(c.streams) + ".mrk", c.streams));
    EXPECT_EQ(b.counts, c.counts);
    // Ends the test on a wrong size, as the loop below indexes up to c.streams.
    ASSERT_EQ(b.descs.size(), c.streams);
    for (unsigned int i = 0; i < c.streams; ++i) {
        EXPECT_EQ(b.descs[i].id, 100 + i);
        EXPECT_EQ(b.descs[i].kind, PLXK_KIND_WALLCLOCK);
        EXPECT_EQ(b.descs[i].layout1, 7u);
        EXPECT_EQ(b.descs[i].layout2, 6u);
        EXPECT_EQ(b.descs[i].start_wallclock, 5000u + i);
    }
    // A file without streams still brings one call, with a null pointer and count 0, so a callback
    // has to check the count before it looks at a description.
    if (c.streams == 0) {
        EXPECT_EQ(b.nulls, std::vector<bool>{true});
    }
}

// The sizes lie around the batch limit: 20 fills one batch exactly and brings no empty call after
// it, 21 spills a single description into a second batch, and 45 gives 20 + 20 + 5.
INSTANTIATE_TEST_SUITE_P(Cases, PlxkBatchTest,
                         testing::Values(BatchCase{45, {20, 20, 5}}, BatchCase{20, {20}}, BatchCase{21, {20, 1}},
                                         BatchCase{0, {0}}));

// Of 25 streams the first batch holds 20, and the callback then answers 0. The other 5 are not
// delivered, but a last call with null and count 0 still comes, so `user` must stay valid until
// the enumeration returns.
TEST(PlxkTest, CallbackThatStopsGetsOneEmptyCallMore) {
    const Batches b = enumerate(writeMarkerFile("stop.mrk", 25), 1);
    EXPECT_EQ(b.counts, (std::vector<unsigned int>{20, 0}));
    EXPECT_EQ(b.nulls, (std::vector<bool>{false, true}));
}

// A stream whose information cannot be read, whatever the library says, is
// passed over: the walk goes on to the streams after it.
class PlxkUnreadableInfoTest : public testing::TestWithParam<unsigned int> {
protected:
    // TearDown also runs when an ASSERT has ended the test early, so the failure does not leak
    // into the next test.
    void TearDown() override { s_failure = Failure{}; }
};

TEST_P(PlxkUnreadableInfoTest, StreamIsSkippedAndTheWalkGoesOn) {
    const std::wstring path = writeMarkerFile("unreadable" + std::to_string(GetParam()) + ".mrk", 3);
    // Set after the file is written, so it meets the reading alone. The 1 is the stream's position
    // in the file, counted from 0, and not its marker id: the stream lost is the one with id 101,
    // which leaves 100 and 102.
    s_failure = Failure{"QDRW_get_stream_info", 1, 0, GetParam()};
    const Batches b = enumerate(path);
    ASSERT_EQ(b.descs.size(), 2u);
    EXPECT_EQ(b.descs[0].id, 100u);
    EXPECT_EQ(b.descs[1].id, 102u);
}

INSTANTIATE_TEST_SUITE_P(Codes, PlxkUnreadableInfoTest,
                         testing::Values(QDRW_E_NO_SECTION, QDRW_E_READ, QDRW_E_FORMAT, QDRW_E_INVALID));

// A failing read of the trace-file library ends the walk with its code, so
// a caller never takes a cut enumeration for a whole one. A stream that
// cannot be started drops the batch; a later failure still hands over the
// descriptions gathered before it.
struct WalkFailure {
    // Becomes part of both the file name and the test name, and googletest accepts only letters,
    // digits and underscores in the latter.
    const char* name;
    Failure failure;
    // Counts expected in the callback's calls up to the failure; empty when the callback is not to
    // be called at all.
    std::vector<unsigned int> counts;
};

class PlxkWalkFailureTest : public testing::TestWithParam<WalkFailure> {
protected:
    void TearDown() override { s_failure = Failure{}; }
};

TEST_P(PlxkWalkFailureTest, EndsTheWalkWithTheLibrarysCode) {
    const WalkFailure& c = GetParam();
    const std::wstring path = writeMarkerFile(std::string("walk-") + c.name + ".mrk", 3);
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
    Batches b;
    // Set after the open and cleared before the close, so that neither of these can run into the
    // failure and the code checked below comes from the walk alone.
    s_failure = c.failure;
    const unsigned int rc = PLXK_enumerate_markers(h, onBatch, &b);
    s_failure = Failure{};
    EXPECT_EQ(rc, c.failure.code);
    // The counts show how far the walk came: {1} means that stream 0 was handed over although
    // stream 1 failed. No case reaches 3, which proves that stream 2 is not read after the
    // failure.
    EXPECT_EQ(b.counts, c.counts);
    EXPECT_EQ(PLXK_close(h), 0u);
}

// The cases follow the steps of reading one stream, from its start through both sections to its
// end, each time failing at stream 1 of three. Reading the stream information is left out, because
// that failure skips the stream and does not end the walk.
INSTANTIATE_TEST_SUITE_P(
    Steps, PlxkWalkFailureTest,
    testing::Values(
        WalkFailure{"start_stream", {"QDRW_reading_stream", 1, 0, QDRW_E_READ}, {}},
        WalkFailure{"open_info", {"QDRW_reading_stream_section", 1, QDRW_STREAM_SECTION_INFO, QDRW_E_STATE}, {1}},
        WalkFailure{"close_info", {"QDRW_done_stream_section", 1, QDRW_STREAM_SECTION_INFO, QDRW_E_STATE}, {1}},
        WalkFailure{"open_description",
                    {"QDRW_reading_stream_section", 1, QDRW_STREAM_SECTION_USER_DEFINED, QDRW_E_FORMAT},
                    {1}},
        WalkFailure{"read_description", {"QDRW_get_user_defined_stream", 1, 0, QDRW_E_READ}, {1}},
        WalkFailure{"close_description",
                    {"QDRW_done_stream_section", 1, QDRW_STREAM_SECTION_USER_DEFINED, QDRW_E_STATE},
                    {1}},
        // The stream's description was read whole before its end failed.
        WalkFailure{"end_stream", {"QDRW_done_stream", 1, 0, QDRW_E_STATE}, {2}}),
    [](const testing::TestParamInfo<WalkFailure>& info) { return std::string(info.param.name); });

// Enumeration without a callback is refused before anything is read, also
// on a file without marker streams, where the walk would call it at once.
TEST(PlxkTest, EnumerationWithoutACallbackIsRefused) {
    for (unsigned int streams : {0u, 2u}) {
        const std::wstring path = writeMarkerFile("nocallback" + std::to_string(streams) + ".mrk", streams);
        PLXK_HANDLE h = nullptr;
        ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
        // The handle is valid here; a missing callback is answered with the same code as a bad
        // handle.
        EXPECT_EQ(PLXK_enumerate_markers(h, nullptr, nullptr), PLXK_E_HANDLE) << streams;
        EXPECT_EQ(PLXK_close(h), 0u);
    }
}

// Fills a handle with the ids 0 to 49, which also shows that 0 is a usable id, and then asks for
// one stream more.
TEST(PlxkTest, FiftyStreamsPerHandle) {
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, scratchPath("full.mrk").c_str(), QDRW_MODE_MARKER), 0u);
    for (unsigned int i = 0; i < 50; ++i) {
        ASSERT_EQ(PLXK_create(h, i, L"s"), 0u);
        ASSERT_EQ(PLXK_set_type(h, i, PLXK_KIND_ID, 7, 6), 0u);
    }
    // Asked for while the 50 streams are still unfinished. The refusal must leave the handle
    // usable: the streams are finished and closed below, and reading back finds exactly 50
    // descriptions.
    EXPECT_EQ(PLXK_create(h, 50, L"s"), PLXK_E_TOO_MANY_STREAMS);
    for (unsigned int i = 0; i < 50; ++i) {
        ASSERT_EQ(PLXK_done(h, i), 0u);
    }
    EXPECT_EQ(PLXK_close(h), 0u);
    PLXK_HANDLE r = nullptr;
    ASSERT_EQ(PLXK_open(&r, scratchPath("full.mrk").c_str(), QDRW_MODE_READ), 0u);
    Batches b;
    EXPECT_EQ(PLXK_enumerate_markers(r, onBatch, &b), 0u);
    EXPECT_EQ(b.descs.size(), 50u);
    EXPECT_EQ(PLXK_close(r), 0u);
}

struct Refusal {
    const char* name;
    unsigned int kind;  // kind the stream 1 is typed with (0: left untyped)
    // A plain function pointer, so the lambdas in the table cannot capture anything. They name
    // stream 1 or an unknown id themselves.
    unsigned int (*call)(PLXK_HANDLE h);
    unsigned int expected;
};

class PlxkRefusalTest : public testing::TestWithParam<Refusal> {};

// Each case gets its own file with stream 1 in it and makes a single call. The close must then
// succeed, although the stream was not finished and the call before it was refused.
TEST_P(PlxkRefusalTest, Refuses) {
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, scratchPath(std::string("refuse-") + GetParam().name + ".mrk").c_str(), QDRW_MODE_MARKER),
              0u);
    ASSERT_EQ(PLXK_create(h, 1, L"one"), 0u);
    // Left untyped for the cases that test PLXK_set_type on a fresh stream, since an earlier
    // typing would be answered with PLXK_E_TYPED, as in type_twice.
    if (GetParam().kind != 0) {
        ASSERT_EQ(PLXK_set_type(h, 1, GetParam().kind, 7, 6), 0u);
    }
    EXPECT_EQ(GetParam().call(h), GetParam().expected);
    EXPECT_EQ(PLXK_close(h), 0u);
}

// Stream 1 is the only one, so id 9 is unknown. The code for that depends on the operation: typing
// and start time give PLXK_E_NO_STREAM_TYPE, adding a wall-clock marker and finishing give
// PLXK_E_NO_STREAM. Kinds out of range differ too: 0 gives PLXK_E_KIND, 5 gives PLXK_E_INVALID.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlxkRefusalTest,
    testing::Values(
        Refusal{"type_twice", 2, [](PLXK_HANDLE h) { return PLXK_set_type(h, 1, 2, 7, 6); }, PLXK_E_TYPED},
        Refusal{"layout_swapped", 0, [](PLXK_HANDLE h) { return PLXK_set_type(h, 1, 2, 6, 7); }, PLXK_E_LAYOUT},
        Refusal{"kind_zero", 0, [](PLXK_HANDLE h) { return PLXK_set_type(h, 1, 0, 7, 6); }, PLXK_E_KIND},
        Refusal{"kind_five", 0, [](PLXK_HANDLE h) { return PLXK_set_type(h, 1, 5, 7, 6); }, PLXK_E_INVALID},
        Refusal{"type_unknown_id", 0, [](PLXK_HANDLE h) { return PLXK_set_type(h, 9, 2, 7, 6); },
                PLXK_E_NO_STREAM_TYPE},
        Refusal{"start_on_thread_stream", 1, [](PLXK_HANDLE h) { return PLXK_set_start_wallclock(h, 1, 5); },
                PLXK_E_INVALID},
        Refusal{"start_unknown_id", 1, [](PLXK_HANDLE h) { return PLXK_set_start_wallclock(h, 9, 5); },
                PLXK_E_NO_STREAM_TYPE},
        Refusal{"markers_on_id_stream", 4,
                [](PLXK_HANDLE h) {
                    // 32 bytes are one whole wall-clock record, so the size gives no cause for the
                    // refusal and the stream's kind decides.
                    uint8_t r[32] = {};
                    return PLXK_add_markers(h, 1, 32, 1, r);
                },
                PLXK_E_KIND},
        Refusal{"markers_partial_record", 2,
                [](PLXK_HANDLE h) {
                    // One record of 32 bytes and 8 bytes more, which do not make up a second one.
                    uint8_t r[40] = {};
                    return PLXK_add_markers(h, 1, 40, 1, r);
                },
                PLXK_E_INVALID},
        Refusal{"thread_marker_on_wallclock", 2,
                [](PLXK_HANDLE h) { return PLXK_add_thread_marker(h, 1, 1, 2, "t", 0, 3); }, PLXK_E_WRONG_KIND},
        Refusal{"wallclock_unknown_id", 2,
                [](PLXK_HANDLE h) { return PLXK_add_wallclock_marker(h, 9, 1, 0, 0, 0, 1); }, PLXK_E_NO_STREAM},
        Refusal{"text_marker_on_text_stream", 3, [](PLXK_HANDLE h) { return PLXK_add_text_marker(h, 1, 1, "x"); },
                PLXK_E_KIND},
        Refusal{"id_marker_null_text", 4, [](PLXK_HANDLE h) { return PLXK_add_id_marker(h, 1, 1, nullptr); },
                PLXK_E_INVALID},
        Refusal{"done_unknown_id", 4, [](PLXK_HANDLE h) { return PLXK_done(h, 9); }, PLXK_E_NO_STREAM},
        Refusal{"description_not_implemented", 4,
                [](PLXK_HANDLE h) { return PLXK_add_marker_description(h, 1, nullptr); }, PLXK_E_NOT_IMPLEMENTED}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(PlxkTest, BadHandlesAreRefusedAfterTheTextCheck) {
    struct Fake {
        uint32_t guard = 0x12345678;
    } fake;
    // Only the four bytes of `fake` lie behind this handle, so the test relies on the library
    // refusing it without reading further.
    auto* bad = reinterpret_cast<PLXK_HANDLE>(&fake);
    // Text and handle are both bad here, and the text's code wins. With a good text in the next
    // call the handle's code appears.
    EXPECT_EQ(PLXK_add_id_marker(nullptr, 1, 1, nullptr), PLXK_E_INVALID);
    EXPECT_EQ(PLXK_add_id_marker(nullptr, 1, 1, "x"), PLXK_E_HANDLE);
    EXPECT_EQ(PLXK_create(bad, 1, L"x"), PLXK_E_HANDLE);
    EXPECT_EQ(PLXK_close(nullptr), PLXK_E_HANDLE);
}

TEST(PlxkTest, RefusalsAreLoggedWithTheirTexts) {
    LogCapture log;
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, scratchPath("log.mrk").c_str(), QDRW_MODE_MARKER), 0u);
    ASSERT_EQ(PLXK_create(h, 1, L"one"), 0u);
    ASSERT_EQ(PLXK_set_type(h, 1, 2, 7, 6), 0u);
    EXPECT_EQ(PLXK_add_thread_marker(h, 1, 1, 2, "t", 0, 3), PLXK_E_WRONG_KIND);
    EXPECT_EQ(PLXK_close(h), 0u);
    // Other lines may have been logged as well, as has() looks through all of them. The second
    // text carries the returned code as a decimal number, so it changes if the value of
    // PLXK_E_WRONG_KIND does.
    EXPECT_TRUE(log.has(0x80001000u, "<PLXK_add_thread_marker> invalid stream type\n"));
    EXPECT_TRUE(log.has(0x10001000u, "<PLXK_add_thread_marker> exiting with return=121\n"));
}

// The records of all calls joined into one run of bytes, and the record count of each call.
struct Records {
    std::vector<uint8_t> bytes;
    std::vector<unsigned int> counts;
};

unsigned int onRecords(const void* records, unsigned int bytes, unsigned int count, void* user) {
    auto* r = static_cast<Records*>(user);
    const auto* p = static_cast<const uint8_t*>(records);
    // `bytes` is the size of the whole block and not of one record: two id records come as 304
    // bytes with count 2.
    r->bytes.insert(r->bytes.end(), p, p + bytes);
    r->counts.push_back(count);
    return 1;
}

TEST(PlxkTest, RecordsOfEachKindReadBackWithTheirLayout) {
    const std::wstring path = scratchPath("records.mrk");
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_MARKER), 0u);
    // A 29-character name: the stream info keeps it, the description 23 characters.
    const wchar_t* longName = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ123";
    ASSERT_EQ(PLXK_create(h, 7, longName), 0u);
    ASSERT_EQ(PLXK_create(h, 8, L"Threads"), 0u);
    ASSERT_EQ(PLXK_set_type(h, 7, PLXK_KIND_ID, 7, 6), 0u);
    ASSERT_EQ(PLXK_set_type(h, 8, PLXK_KIND_THREAD, 7, 6), 0u);
    // Records of the two streams interleave.
    ASSERT_EQ(PLXK_add_id_marker(h, 7, 0x11223344, "phase one"), 0u);
    ASSERT_EQ(PLXK_add_thread_marker(h, 8, 4242, 77, "worker", 9, 1000), 0u);
    // The temporary string lives until the end of the full expression, so its pointer holds for
    // the call.
    ASSERT_EQ(PLXK_add_id_marker(h, 7, 2, std::string(200, 'x').c_str()), 0u);
    ASSERT_EQ(PLXK_done(h, 7), 0u);
    ASSERT_EQ(PLXK_done(h, 8), 0u);
    ASSERT_EQ(PLXK_close(h), 0u);

    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
    Batches b;
    ASSERT_EQ(PLXK_enumerate_markers(h, onBatch, &b), 0u);
    ASSERT_EQ(b.descs.size(), 2u);
    // Cut after 23 characters, the name ends in W. Streams come back in the order they were
    // created, so id 7 is first.
    EXPECT_EQ(std::wstring(b.descs[0].name), std::wstring(longName).substr(0, 23));
    EXPECT_EQ(b.descs[1].kind, PLXK_KIND_THREAD);

    Records ids;
    // A count of 0 sets no limit that shows here: both records arrive in one call. The thread
    // record written between them must not turn up among them.
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 7, 0, onRecords, &ids), 0u);
    // An id record takes 152 bytes: 16 before the text and 136 for the text with its terminator.
    ASSERT_EQ(ids.bytes.size(), 2u * 152);
    EXPECT_EQ(ids.counts, std::vector<unsigned int>{2});
    uint32_t markerId;
    // Copied out with memcpy, because a byte buffer should not be read through a pointer to a
    // wider type.
    std::memcpy(&markerId, ids.bytes.data(), 4);
    EXPECT_EQ(markerId, 0x11223344u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ids.bytes.data() + 16), "phase one");
    // A caller's huge count gives the same single block, without reserving for it.
    Records idsAtOnce;
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 7, INT_MAX, onRecords, &idsAtOnce), 0u);
    EXPECT_EQ(idsAtOnce.counts, std::vector<unsigned int>{2});
    EXPECT_EQ(idsAtOnce.bytes, ids.bytes);
    // A long text is cut to 135 characters and the terminator.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(ids.bytes.data() + 152 + 16)), 135u);

    Records threads;
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 8, 0, onRecords, &threads), 0u);
    // One thread record of 160 bytes. The reference lies at 0, the extra value at 16, the thread
    // id at 24, the process id at 32 and the text from 40 on. The values all differ, so a swapped
    // field is noticed.
    ASSERT_EQ(threads.bytes.size(), 160u);
    uint64_t reference, tid, pid;
    uint32_t extra;
    std::memcpy(&reference, threads.bytes.data(), 8);
    std::memcpy(&extra, threads.bytes.data() + 16, 4);
    std::memcpy(&tid, threads.bytes.data() + 24, 8);
    std::memcpy(&pid, threads.bytes.data() + 32, 8);
    EXPECT_EQ(reference, 1000u);
    EXPECT_EQ(extra, 9u);
    EXPECT_EQ(tid, 4242u);
    EXPECT_EQ(pid, 77u);
    EXPECT_STREQ(reinterpret_cast<const char*>(threads.bytes.data() + 40), "worker");

    EXPECT_EQ(PLXK_enumerate_marker_data(h, 99, 0, onRecords, &threads), PLXK_E_NO_MARKER_STREAM);
    EXPECT_EQ(PLXK_close(h), 0u);

    // The stream info keeps the whole name and marks the stream as a marker stream.
    QDRW_HANDLE q = nullptr;
    ASSERT_EQ(QDRW_open(&q, path.c_str(), QDRW_MODE_READ), 0u);
    // The trace library counts streams by position: 0 is the stream created first, whose marker id
    // is 7.
    ASSERT_EQ(QDRW_reading_stream(q, 0), 0u);
    QDRW_STREAM_INFO info{};
    ASSERT_EQ(QDRW_get_stream_info(q, 0, 64, &info, nullptr), 0u);
    EXPECT_EQ(info.kind, PLXK_STREAM_INFO_KIND);
    EXPECT_EQ(info.record_size, 64u);
    EXPECT_STREQ(info.name, longName);
    EXPECT_EQ(QDRW_close(q), 0u);
}

// A wall-clock record: the reference at byte 0, the two 32-bit arguments at 8
// and 12, the byte argument at 16 (17 to 23 zero) and the wall clock at 24.
// Each argument's bytes count on from the previous one's, so a swapped or
// misplaced argument shows in the bytes.
TEST(PlxkTest, WallclockRecordHoldsEachArgumentAtItsOffset) {
    const std::wstring path = scratchPath("wallclock.mrk");
    PLXK_HANDLE h = nullptr;
    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_MARKER), 0u);
    ASSERT_EQ(PLXK_create(h, 5, L"Wall clock"), 0u);
    ASSERT_EQ(PLXK_set_type(h, 5, PLXK_KIND_WALLCLOCK, 7, 6), 0u);
    ASSERT_EQ(PLXK_set_start_wallclock(h, 5, 1), 0u);
    // The argument order is not the record's order: the wall clock is passed first but stored
    // last, at 24, and the reference is passed last but stored at 0.
    ASSERT_EQ(PLXK_add_wallclock_marker(h, 5, 0x1817161514131211u, 0x0b0a0908u, 0x0f0e0d0cu, 0x10, 0x0706050403020100u),
              0u);
    ASSERT_EQ(PLXK_done(h, 5), 0u);
    ASSERT_EQ(PLXK_close(h), 0u);

    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
    Records r;
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 5, 0, onRecords, &r), 0u);
    EXPECT_EQ(PLXK_close(h), 0u);
    // Little-endian bytes: the argument 0x0b0a0908 lies at offset 8 as 08 09 0a 0b.
    const std::vector<uint8_t> expected = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                           0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    EXPECT_EQ(r.bytes, expected);
    EXPECT_EQ(r.counts, std::vector<unsigned int>{1});
}

TEST(PlxkTest, WrappingHandleLeavesTheTraceOpen) {
    const std::wstring path = scratchPath("wrapped.qd7");
    QDRW_HANDLE trace = nullptr;
    ASSERT_EQ(QDRW_open(&trace, path.c_str(), QDRW_MODE_CREATE), 0u);
    // A data stream without stream information comes first.
    ASSERT_EQ(QDRW_writing_stream(trace, 0), 0u);
    // This stream takes position 0 in the trace, so the marker stream added below gets position 1,
    // whatever its marker id.
    ASSERT_EQ(QDRW_done_stream(trace, 0), 0u);
    PLXK_HANDLE h = nullptr;
    EXPECT_EQ(PLXK_open_via_qdrw(&h, nullptr), PLXK_E_INVALID);
    ASSERT_EQ(PLXK_open_via_qdrw(&h, trace), 0u);
    ASSERT_EQ(PLXK_create(h, 3, L"PLXK Wallclock Markers Stream"), 0u);
    ASSERT_EQ(PLXK_set_type(h, 3, PLXK_KIND_WALLCLOCK, 7, 6), 0u);
    ASSERT_EQ(PLXK_set_start_wallclock(h, 3, 1), 0u);
    // Two wall-clock records of four 64-bit words each: the reference, two words left at 0, and
    // the wall clock. That makes 64 bytes for a count of 2.
    const uint64_t block[8] = {1, 0, 0, 11, 2, 0, 0, 22};
    ASSERT_EQ(PLXK_add_markers(h, 3, sizeof block, 2, block), 0u);
    ASSERT_EQ(PLXK_done(h, 3), 0u);
    EXPECT_EQ(PLXK_close(h), 0u);
    unsigned int streams = 0;
    // Works only if closing the marker handle has left the trace open. The two streams are the
    // bare one and the marker stream; the trace itself is closed by the code that opened it.
    EXPECT_EQ(QDRW_get_number_data_streams(trace, &streams), 0u);
    EXPECT_EQ(streams, 2u);
    ASSERT_EQ(QDRW_close(trace), 0u);

    ASSERT_EQ(PLXK_open(&h, path.c_str(), QDRW_MODE_READ), 0u);
    Records r;
    // The search for id 3 has to pass over stream 0, which has no stream information, before it
    // reaches the marker stream.
    ASSERT_EQ(PLXK_enumerate_marker_data(h, 3, 0, onRecords, &r), 0u);
    EXPECT_EQ(r.bytes.size(), sizeof block);
    // Id 4 is in neither stream, so passing over the bare one must still end in the code for a
    // missing marker stream.
    EXPECT_EQ(PLXK_enumerate_marker_data(h, 4, 0, onRecords, &r), PLXK_E_NO_MARKER_STREAM);
    EXPECT_EQ(PLXK_close(h), 0u);
}

}  // namespace
