// Driver-log tools over images made by the simulated driver: the decoder's
// text (golden file), the header checks on damaged images, and the
// extractor picking the later of two images in a memory dump with a decoy.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "golden_file.h"
#include "kap_session.h"
#include "samputil.h"

// These entry points are declared by hand. C linkage carries no parameter types, so a changed
// signature would still link; keep the declarations in step with the definitions.
extern "C" unsigned int KAP_DRIVER_LOG_decode_image(const uint8_t* image, size_t size);
extern "C" unsigned int KAP_DRIVER_LOG_decode_entry_point(const char* path);
extern "C" unsigned int KAP_DRIVER_LOG_extract_entry_point(const char* dump, const char* output);
extern "C" unsigned int COMMON_PARSER_Control_Driver_Log(uint32_t count, char** vector, __dlsa_sampling_params* params);

namespace {

using ControlFn = unsigned int (*)(uint8_t*);
using GetLogFn = unsigned int (*)(uint8_t*, uint32_t);
using OpenFn = unsigned int (*)();

// One image of the simulated driver's log after a fixed sequence of calls.
std::vector<uint8_t> simulatedImage() {
    // Built on the first call and kept, so the driver sequence runs once per process. Callers get
    // a copy, which they may damage without affecting other tests. The environment is set before
    // the library is loaded, so its values are in place whenever the library looks at them.
    static std::vector<uint8_t> s_image = [] {
        ::setenv("KAP_SIM_LOG_INIT_TIME", "1700000000", 1);
        ::setenv("KAP_SIM_DIR", (hxtest::scratchDir() + "/drvlog-sim").c_str(), 1);
        void* lib = ::dlopen(HX_VENEER, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(lib, nullptr) << ::dlerror();
        auto open = reinterpret_cast<OpenFn>(::dlsym(lib, "VENEER_Open_Driver"));
        auto control = reinterpret_cast<ControlFn>(::dlsym(lib, "VENEER_Control_Driver_Log"));
        auto get = reinterpret_cast<GetLogFn>(::dlsym(lib, "VENEER_Get_Driver_Log"));
        open();
        // The record has the layout that the control tests below check: the command in the first
        // four bytes, of which only the low one is set here, and its data from byte 8. Command 2
        // is the one "-mark" produces.
        uint8_t record[296] = {};
        record[0] = 2;
        std::strcpy(reinterpret_cast<char*>(record + 8), "hello from the test");
        control(record);
        open();
        std::memset(record, 0, sizeof record);
        // Command 3 hands back the image size in bytes 8 to 11. It has to come before the log is
        // fetched, because the buffer is allocated from that size.
        record[0] = 3;
        control(record);
        uint32_t size = 0;
        std::memcpy(&size, record + 8, 4);
        std::vector<uint8_t> image(size);
        get(image.data(), size);
        return image;
    }();
    return s_image;
}

// Overwrites sizeof(T) bytes in host byte order; memcpy allows an offset that is not aligned for
// T. There is no range check, so at + sizeof(T) must not pass the end of b. Calls name T outright,
// so that the literal's own type does not set the width.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(&b[at], &v, sizeof v);
}

// Runs the decoder on an image in memory and returns what it wrote to standard output; the status
// goes to *rc.
std::string decode(const std::vector<uint8_t>& image, unsigned int* rc) {
    testing::internal::CaptureStdout();
    *rc = KAP_DRIVER_LOG_decode_image(image.data(), image.size());
    return testing::internal::GetCapturedStdout();
}

// The time zone is fixed at UTC first, so that a local time in the decoded text cannot differ from
// one machine to the next and break the comparison with the golden file.
TEST(DriverLogTest, DecodedTextMatchesTheGoldenFile) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::vector<uint8_t> image = simulatedImage();
    const std::string path = hxtest::scratchDir() + "/log.dump";
    // The stream is a temporary, destroyed at the end of this statement. The file is thus flushed
    // and closed before the decoder opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(KAP_DRIVER_LOG_decode_entry_point(path.c_str()), 0u);
    const std::string text = testing::internal::GetCapturedStdout();
    hxtest::expectGolden(std::string(HX_DRIVER_LOG_GOLDEN_DIR) + "/driver_log_decode.txt", text);
    EXPECT_EQ(KAP_DRIVER_LOG_decode_entry_point((hxtest::scratchDir() + "/missing.dump").c_str()), 44u);
}

// One change to a good image and the status the decoder must then give: 208 for a refused image, 0
// for one that still passes. A plain function pointer holds the change, so the lambdas below
// cannot capture anything.
struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    unsigned int expected;
};

class DriverLogDamageTest : public testing::TestWithParam<Damage> {};

// Only the status is compared. The error stream is captured to keep the messages of refused images
// out of the test output.
TEST_P(DriverLogDamageTest, IsCheckedBeforeAnyEntryIsRead) {
    std::vector<uint8_t> image = simulatedImage();
    GetParam().apply(image);
    unsigned int rc = 0;
    testing::internal::CaptureStderr();
    decode(image, &rc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, GetParam().expected);
}

// Writes the true length into the size field at offset 8. Cases that lengthen the image need it,
// or they would be refused for a differing size and never reach the check they are meant for.
void setSize(std::vector<uint8_t>& b) { put<uint32_t>(b, 8, static_cast<uint32_t>(b.size())); }

// The values are picked to get past the neighbouring checks. 48 is not a power of two, while 32768
// and 128 are, so these two have to be refused for another reason: the first for the maximum, the
// second for slots that run beyond the image. The rolling index is the one field here that may
// hold any value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverLogDamageTest,
    testing::Values(
        Damage{"too_small", [](std::vector<uint8_t>& b) { b.resize(127); }, 208},
        Damage{"size_differs", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 8, static_cast<uint32_t>(b.size() - 1)); }, 208},
        Damage{"header_signature", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, 208},
        Damage{"padding_64_passes",
               [](std::vector<uint8_t>& b) {
                   // The sum counts the last 5 bytes of the image as padding already there. resize
                   // keeps them and appends 59 bytes of 0x01, which makes 64, the longest padding
                   // accepted.
                   b.resize(b.size() - 5 + 64, 0x01);
                   setSize(b);
               },
               0},
        Damage{"padding_65_fails",
               [](std::vector<uint8_t>& b) {
                   // One byte more than the case above: 60 appended to the 5 makes 65. The two
                   // cases together pin the limit from both sides.
                   b.resize(b.size() - 5 + 65, 0x01);
                   setSize(b);
               },
               208},
        Damage{"version", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 36, 2); }, 208},
        Damage{"primary_not_power_of_two", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 12, 48); }, 208},
        Damage{"primary_above_maximum", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 12, 32768); }, 208},
        Damage{"slots_beyond_the_image", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 12, 128); }, 208},
        Damage{"aux_above_maximum", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 16, 16384); }, 208},
        Damage{"rolling_index_anywhere", [](std::vector<uint8_t>& b) { put<uint32_t>(b, 40, 0xFFFFFFFFu); }, 0}),
    [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// One command line after "-control-driver-log" and the record it must give. When status is not 0,
// command and bytes are not looked at.
struct ControlCase {
    const char* name;
    std::vector<std::string> args;
    unsigned int status;
    uint32_t command;
    std::vector<uint8_t> bytes;  // the first category bytes expected
};

class DriverLogControlTest : public testing::TestWithParam<ControlCase> {};

TEST_P(DriverLogControlTest, FillsTheControlRecord) {
    std::vector<std::string> args = {"kaprun", "-control-driver-log"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or go away while argv is
    // in use.
    for (std::string& a : args) argv.push_back(&a[0]);
    uint8_t record[296] = {};
    __dlsa_sampling_params params{};
    params.driver_log_control = record;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned int rc = COMMON_PARSER_Control_Driver_Log(static_cast<uint32_t>(argv.size()), argv.data(), &params);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, GetParam().status);
    // The contents of the record are only checked for an accepted command line.
    if (rc != 0) return;
    uint32_t command = 0;
    std::memcpy(&command, record, 4);
    EXPECT_EQ(command, GetParam().command);
    // Data starts at byte 8. Only as many bytes are compared as the case lists, so a short list
    // checks just the beginning.
    for (size_t i = 0; i < GetParam().bytes.size(); ++i) EXPECT_EQ(record[8 + i], GetParam().bytes[i]) << "byte " << i;
}

// In a manual value the first character is the high half of a byte: "0x7" gives 0x70, and "t?"
// gives 0xFE. Bytes that the value does not reach become 0xFF. The benchmark number is stored low
// byte first: 300 is 1 * 256 + 44, so 0x2C, 0x01.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverLogControlTest,
    testing::Values(ControlCase{"manual_bits", {"-set", "0x77t?"}, 0, 1, {0x77, 0xFE, 0xFF, 0xFF, 0xFF}},
                    ControlCase{"manual_high_nibble", {"-set", "0x7"}, 0, 1, {0x70, 0xFF}},
                    ControlCase{"manual_bad_character", {"-set", "0xG1"}, 41, 0, {}},
                    ControlCase{"get", {"-get"}, 0, 1, {0xFF, 0xFF}},
                    ControlCase{"get_with_value", {"-get", "x"}, 41, 0, {}},
                    ControlCase{"view_default", {"-view", "default"}, 0, 0, {0xFE, 0xFE, 0xFE}},
                    ControlCase{"set_full", {"-set", "full"}, 0, 1, {0x77, 0x73, 0x73, 0x77, 0x73, 0x73, 0x75}},
                    ControlCase{"set_none", {"-set", "none"}, 0, 1, {0, 0, 0}},
                    ControlCase{"bad_preset", {"-set", "most"}, 41, 0, {}},
                    ControlCase{"mark", {"-mark", "hi"}, 0, 2, {'h', 'i', 0}},
                    ControlCase{"benchmark", {"-benchmark", "300"}, 0, 4, {0x2C, 0x01, 0, 0}},
                    ControlCase{"no_subcommand", {}, 41, 0, {}}),
    [](const testing::TestParamInfo<ControlCase>& i) { return std::string(i.param.name); });

TEST(DriverLogTest, ExtractorKeepsTheLaterImageAndSkipsADecoy) {
    std::vector<uint8_t> older = simulatedImage(), newer = simulatedImage();
    // Offset 24 holds the time by which the images are ranked. This one is 100 seconds after the
    // 1700000000 that simulatedImage sets for the older image.
    put<uint64_t>(newer, 24, 1700000100);
    // Makes the contents differ as well, so that the final comparison does not rest on the time
    // alone.
    newer[48] = 'N';
    std::vector<uint8_t> dump(3000, 0xAA);
    const char decoy[] = "KaPdRv5";
    // Copies seven characters and the terminator. What follows is filler, so the place of the size
    // field, bytes 108 to 111 of the dump, reads 0xAAAAAAAA, far more than the dump holds. A
    // search that trusted the signature alone would stop here.
    std::memcpy(&dump[100], decoy, 8);
    dump.insert(dump.end(), older.begin(), older.end());
    // Filler between and after the images means that neither ends where the next begins, so the
    // extractor has to take each length from the image itself.
    dump.insert(dump.end(), 777, 0x55);
    dump.insert(dump.end(), newer.begin(), newer.end());
    dump.insert(dump.end(), 500, 0x00);
    const std::string dir = hxtest::scratchDir();
    std::ofstream(dir + "/mem.dump", std::ios::binary).write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(KAP_DRIVER_LOG_extract_entry_point((dir + "/mem.dump").c_str(), (dir + "/out.dump").c_str()), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Successfully retrieved the driver log.\n"), std::string::npos) << out;
    std::ifstream in(dir + "/out.dump", std::ios::binary);
    const std::vector<uint8_t> extracted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Comparing the whole vector checks the choice of image and its exact length: one byte of the
    // trailing filler would fail it.
    EXPECT_EQ(extracted, newer);

    // A dump of nothing but 'z' has no signature anywhere, which must give 208 and the hint on the
    // error stream.
    std::ofstream(dir + "/empty.dump", std::ios::binary) << std::string(5000, 'z');
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(KAP_DRIVER_LOG_extract_entry_point((dir + "/empty.dump").c_str(), (dir + "/none.dump").c_str()), 208u);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Is the target file a full uncompressed kernel dump?"), std::string::npos);
}

// Every message the driver-log tools print on the error stream is logged as
// well; a failure they do not print is logged all the same.
struct LoggedFailure {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and receive the test's folder as an
    // argument.
    unsigned int (*call)(const std::string& dir);
    unsigned int status;
    const char* printed;  // "" when nothing is printed; "<dir>" stands for the test's folder
    // Looked for anywhere in the log, while printed must equal the whole error output.
    const char* logged;
};

// The search goes on behind the inserted folder, so a folder name that itself contained "<dir>"
// could not cause an endless loop. With "/tmp/x", "<dir>/no.dump" becomes "/tmp/x/no.dump" and the
// next search starts at 6.
std::string inDir(std::string text, const std::string& dir) {
    for (size_t at = text.find("<dir>"); at != std::string::npos; at = text.find("<dir>", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

// Log sink that appends each line to the std::string passed as log. It adds no separator, so a
// line is found later just as it was logged.
void keepLine(unsigned int, const char* line, void* log) { *static_cast<std::string*>(log) += line; }

// Runs the control parser for its status and messages only; the record it fills ends with the
// call. args is taken by value, which gives the parser writable strings.
unsigned int control(std::vector<std::string> args) {
    args.insert(args.begin(), {"kaprun", "-control-driver-log"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    uint8_t record[296] = {};
    __dlsa_sampling_params params{};
    params.driver_log_control = record;
    return COMMON_PARSER_Control_Driver_Log(static_cast<uint32_t>(argv.size()), argv.data(), &params);
}

// A dump holding one sane image.
std::string dumpWithAnImage(const std::string& dir) {
    // The filler puts the image at offset 1000, so it has to be searched for.
    std::vector<uint8_t> dump(1000, 0xAA);
    const std::vector<uint8_t> image = simulatedImage();
    dump.insert(dump.end(), image.begin(), image.end());
    std::ofstream(dir + "/one.dump", std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
    return dir + "/one.dump";
}

class DriverLogFailureTest : public testing::TestWithParam<LoggedFailure> {};

TEST_P(DriverLogFailureTest, IsLogged) {
    const LoggedFailure& c = GetParam();
    const std::string dir = hxtest::scratchDir();
    // Builds the image before the sink and the captures are set. Otherwise, in a run of a single
    // case, the driver could first be loaded inside the call, and its own output would be mixed
    // with what is compared.
    simulatedImage();
    std::string log;
    SAMPUTIL_Set_Log_Sink(&keepLine, &log);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned int rc = c.call(dir);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The sink holds a pointer to the local log string, so it is removed before the test returns.
    SAMPUTIL_Set_Log_Sink(nullptr, nullptr);
    EXPECT_EQ(rc, c.status);
    // An exact comparison: a case with an empty printed text also proves that nothing reached the
    // error stream.
    EXPECT_EQ(err, inDir(c.printed, dir));
    EXPECT_NE(log.find(inDir(c.logged, dir)), std::string::npos) << log;
}

// The two unexpected-character cases put the 'G' in the high and in the low half of a byte. A
// missing file for the decoder is the case that is logged but not printed. Status 41 stands for
// bad arguments, 44 for a file that cannot be opened and 208 for a dump without an image.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverLogFailureTest,
    testing::Values(
        LoggedFailure{"UnexpectedCharacter", [](const std::string&) { return control({"-set", "0xG1"}); }, 41,
                      "Unexpected character 'G'.\n", "Unexpected character 'G'.\n"},
        LoggedFailure{"UnexpectedLowNibble", [](const std::string&) { return control({"-set", "0x7G"}); }, 41,
                      "Unexpected character 'G'.\n", "Unexpected character 'G'.\n"},
        LoggedFailure{"InvalidPreset", [](const std::string&) { return control({"-view", "most"}); }, 41,
                      "Invalid preset 'most'.\n", "Invalid preset 'most'.\n"},
        LoggedFailure{"DecodedFileMissing",
                      [](const std::string& dir) { return KAP_DRIVER_LOG_decode_entry_point((dir + "/no.dump").c_str()); },
                      44, "", "Could not open the driver log file <dir>/no.dump: No such file or directory.\n"},
        LoggedFailure{"MemoryDumpMissing",
                      [](const std::string& dir) {
                          return KAP_DRIVER_LOG_extract_entry_point((dir + "/no.mem").c_str(), (dir + "/o.dump").c_str());
                      },
                      44,
                      "Could not open memory dump. Do you have permission to read the file?\n",
                      "Could not open memory dump. Do you have permission to read the file?\n"},
        LoggedFailure{"ExtractedFileCannotBeWritten",
                      [](const std::string& dir) {
                          // The dump must hold a sane image, since with none the call would end in
                          // 208 before the output path mattered. The folders in that path do not
                          // exist, so opening it fails.
                          return KAP_DRIVER_LOG_extract_entry_point(dumpWithAnImage(dir).c_str(),
                                                                    (dir + "/no/such/dir/o.dump").c_str());
                      },
                      44, "Could not open output path. Do you have permission to write the file?\n",
                      "Could not open output path. Do you have permission to write the file?\n"},
        LoggedFailure{"NoImageInTheDump",
                      [](const std::string& dir) {
                          std::ofstream(dir + "/z.mem", std::ios::binary) << std::string(5000, 'z');
                          return KAP_DRIVER_LOG_extract_entry_point((dir + "/z.mem").c_str(), (dir + "/o.dump").c_str());
                      },
                      208, "Could not retrieve the driver log. Is the target file a full uncompressed kernel dump?\n",
                      "Could not retrieve the driver log. Is the target file a full uncompressed kernel dump?\n"}),
    [](const testing::TestParamInfo<LoggedFailure>& i) { return std::string(i.param.name); });

}  // namespace
