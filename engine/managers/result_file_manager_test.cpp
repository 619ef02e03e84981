/*
 * Checks how the manager picks plug-ins, using fakes at versions 2.0.0 and 3.0.0 that record the
 * calls they receive. The fixture registers both before each test, and the read tests write small
 * real files under TMPDIR so that header parsing and open errors run for real. Log output is
 * captured by the scoped environment and compared as exact text, which means a change to a
 * warning's wording or order fails here. Other tests cover handing over the census, choosing by
 * engine version on a write, and the extension and usage listings.
 */
#include "managers/result_file_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/test_loggers.h"
#include "file_access_override.h"
#include "plugins/result_file_plugin.h"
#include "plugins/result_file_plugin_capability.h"
#include "resultfile/record_census.h"
#include "system/system_metadata.h"
#include "managers/testing/recording_plugins.h"
#include "usage/usage_option.h"

namespace {

// Packs the parts as the manager unpacks them: version(2, 5, 0) is 0x00020500. Nothing is masked,
// so minor and patch must stay below 256 or they spill into the part above.
constexpr unsigned version(unsigned major, unsigned minor, unsigned patch) { return major << 16 | minor << 8 | patch; }

// Offers the "hx2" extension at one chosen version and touches no file. A test tells which plug-in
// was picked from the recorded read versions or the write count.
class FakeResultFile : public ResultFilePlugin {
public:
    FakeResultFile(const std::string& uuid, unsigned v) : ResultFilePlugin(uuid) {
        addCapability(new pwr::ResultFilePluginCapability("hx2", "result file", v));
    }
    int read(const std::string&, unsigned v, pwr::SystemMetadata&, std::vector<pwr::Metadata*>&,
             pwr::HXBuffer&) override {
        readVersions.push_back(v);
        return 0;
    }
    int write(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
              const std::vector<std::string>&) override {
        ++writes;
        return 0;
    }
    std::vector<unsigned> readVersions;
    int writes = 0;
};

// Member order matters: the manager is given the addresses of the two fakes, so they are declared
// before it and are destroyed after it. The logging environment comes first and outlives them all.
class ResultFileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager.registerPlugin(&m_v2);
        m_manager.registerPlugin(&m_v3);
    }
    // TMPDIR must be set, since a std::string cannot be built from a null pointer. The temporary
    // stream closes at the end of its statement, so the bytes are on file before the path is
    // returned.
    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = std::string(std::getenv("TMPDIR")) + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Lowest byte first, the order the manager reads. Version 3.0.0 with the top bit set becomes
    // 00 00 03 00 00 00 00 80.
    static std::string header(uint64_t value) {
        std::string bytes;
        for (int i = 0; i < 8; ++i) {
            bytes.push_back(static_cast<char>(value >> (8 * i)));
        }
        return bytes;
    }

    hxtest::ScopedEnvironment m_env{2};
    FakeResultFile m_v2{"11111111-1111-4111-8111-111111111111", version(2, 0, 0)};
    FakeResultFile m_v3{"22222222-2222-4222-8222-222222222222", version(3, 0, 0)};
    ResultFileManager m_manager;
    pwr::SystemMetadata m_system;
    std::vector<pwr::Metadata*> m_metadata;
    std::unique_ptr<pwr::HXBuffer> m_buffer = hxtest::makeBuffer(1);
};

// Each failure is told with the warnings of its step (level 2, on the standard
// logger); the file is opened as openFileHandle opens it for reading, so a file that
// cannot be opened first gets that function's own lines.
TEST_F(ResultFileManagerTest, ReadPicksTheNewestPluginNotNewerThanTheFile) {
    struct Case {
        const char* name;
        std::string bytes;  // "-": no such file; "dir", "fifo": a directory, a FIFO without a writer; "0000": unreadable
        int result;
        std::vector<unsigned> v2Reads;
        std::vector<unsigned> v3Reads;
        std::string warnings;  // "<path>" stands for the file's path
        std::string errors = "";
    };
    const uint64_t second = 1ULL << 63;
    const std::string unread = "WARNING: couldn't read version info from result file <path>\n";
    // The open function's own line is expected twice, followed by the manager's warning with the
    // same reason and then the general one from read().
    const auto notOpened = [&](int errnum, const char* why) {
        const std::string line = "WARNING: Failed to open file: <path>, errnum: " + std::to_string(errnum) +
                                 ", error: " + why + "\n";
        return line + line + "WARNING: ERROR opening output file <path>: " + why + "\n" + unread;
    };
    // The first three rows surround the fakes' versions: 2.5.0 falls back to 2.0.0, 3.0.0 matches
    // exactly, and 1.0.0 is below both. The row without an extension still finds a plug-in,
    // because an empty extension does not filter, and 9.0.0 takes the newest.
    const std::vector<Case> cases = {
        {"a.hx2", header(second | version(2, 5, 0)), 0, {version(2, 5, 0)}, {}, ""},
        {"b.hx2", header(second | version(3, 0, 0)), 0, {}, {version(3, 0, 0)}, ""},
        {"c.hx2", header(second | version(1, 0, 0)), -1, {}, {},
         "WARNING: ERROR finding ResultFile Plugin for HXA version 1.0.0\n"},
        {"d.hx2", header(version(3, 0, 0)), -1, {}, {},
         "WARNING: ERROR: Parsing of HX1 files not supported (yet)\n" + unread},
        {"e.csv", header(second | version(3, 0, 0)), -1, {}, {},
         "WARNING: ERROR finding ResultFile Plugin for HXA version 3.0.0\n"},
        {"f.hx2", std::string("\x01\x02\x03", 3), -1, {}, {},
         "WARNING: ERROR reading first 8 bytes of file <path>: Success\n" + unread},
        {"noextension", header(second | version(9, 0, 0)), 0, {}, {version(9, 0, 0)}, ""},
        {"missing.hx2", "-", -1, {}, {}, notOpened(ENOENT, "No such file or directory")},
        {"folder.hx2", "dir", -1, {}, {}, "WARNING: ERROR reading first 8 bytes of file <path>: Is a directory\n" + unread},
        // Opened without waiting for a writer, it reads as empty.
        {"fifo.hx2", "fifo", -1, {}, {}, "WARNING: ERROR reading first 8 bytes of file <path>: Success\n" + unread},
        {"unreadable.hx2", "0000", -1, {}, {}, notOpened(EACCES, "Permission denied"),
         "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_v2.readVersions.clear();
        m_v3.readVersions.clear();
        const std::string path = std::string(std::getenv("TMPDIR")) + "/" + c.name;
        if (c.bytes == "dir") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else if (c.bytes == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (c.bytes == "0000") {
            file(c.name, header(second | version(2, 0, 0)));
            ASSERT_EQ(chmod(path.c_str(), 0), 0);
        } else if (c.bytes != "-") {
            file(c.name, c.bytes);
        }
        // The captured logs grow over all the cases, so their lengths are noted here and only the
        // text added after them is compared.
        const size_t told = m_env.output.all().size();
        const size_t errors = m_env.error.all().size();
        {
            // A process that may override file permissions could open the mode 0 file, and the
            // expected "Permission denied" would not occur. The inner scope limits the drop to the
            // read itself.
            const hxtest::FileAccessOverrideDropped permissionsBind;
            EXPECT_EQ(m_manager.read(path, m_system, m_metadata, *m_buffer), c.result);
        }
        EXPECT_EQ(m_v2.readVersions, c.v2Reads);
        EXPECT_EQ(m_v3.readVersions, c.v3Reads);
        std::string expected = c.warnings;
        // Each pass replaces one 6-character placeholder and searches again from the start, so the
        // path itself must not contain "<path>" or the loop would not end.
        for (size_t at; (at = expected.find("<path>")) != std::string::npos;) {
            expected.replace(at, 6, path);
        }
        EXPECT_EQ(m_env.output.all().substr(told), expected);
        EXPECT_EQ(m_env.error.all().substr(errors), c.errors);
        // A directory needs rmdir; unlink serves the files and the FIFO, and its failure for the
        // file that never existed is ignored.
        if (c.bytes == "dir") {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
}

// A census reaches the plug-in that can take one; a plug-in that only reads leaves it
// incomplete, so post-processing reads the records itself.
class CensusResultFile : public FakeResultFile {
public:
    using FakeResultFile::FakeResultFile;
    int readWithCensus(const std::string& path, unsigned v, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer, pwr::RecordCensus* census) override {
        // Keeps the pointer so a test can check that the caller's own object arrived, then marks
        // it by assigning a census that counts as complete. The census must not be null here.
        // Going on through read() records the version as well.
        given = census;
        *census = pwr::RecordCensus(0, 1);
        return read(path, v, system, metadata, buffer);
    }
    pwr::RecordCensus* given = nullptr;
};

TEST_F(ResultFileManagerTest, TheCensusGoesToThePluginThatTakesOne) {
    const uint64_t second = 1ULL << 63;
    const std::string path = file("census.hx2", header(second | version(4, 0, 0)));
    // Starts out complete on purpose: only then does finding it incomplete after the read show
    // that the call changed it.
    pwr::RecordCensus census(0, 1);
    ASSERT_TRUE(census.complete());
    EXPECT_EQ(m_manager.read(path, m_system, m_metadata, *m_buffer, &census), 0);
    EXPECT_EQ(m_v3.readVersions, std::vector<unsigned>{version(4, 0, 0)});
    EXPECT_FALSE(census.complete());

    // Until now 3.0.0 was the newest version not above the file's 4.0.0. Once this plug-in is
    // registered, the same file goes to it instead.
    CensusResultFile v4{"33333333-3333-4333-8333-333333333333", version(4, 0, 0)};
    m_manager.registerPlugin(&v4);
    census = pwr::RecordCensus();
    EXPECT_EQ(m_manager.read(path, m_system, m_metadata, *m_buffer, &census), 0);
    EXPECT_EQ(v4.given, &census);
    EXPECT_TRUE(census.complete());
    EXPECT_EQ(v4.readVersions, std::vector<unsigned>{version(4, 0, 0)});
}

// 2.9.9 packs to 0x00020909, below 3.0.0 at 0x00030000, so the older fake does the writing. For
// 1.0.0 no plug-in qualifies, and the unchanged sum of 1 shows that neither was called. The fakes
// only count, so no out.hx2 is created.
TEST_F(ResultFileManagerTest, WritePicksByTheEngineVersion) {
    m_system.appVersion = version(2, 9, 9);
    EXPECT_EQ(m_manager.write("out.hx2", m_system, m_metadata, std::vector<std::string>{}), 0);
    EXPECT_EQ(m_v2.writes, 1);
    m_system.appVersion = version(1, 0, 0);
    EXPECT_EQ(m_manager.write("out.hx2", m_system, m_metadata, std::vector<std::string>{}), -1);
    EXPECT_EQ(m_v2.writes + m_v3.writes, 1);
}

TEST_F(ResultFileManagerTest, ExtensionsAndUsage) {
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"out.hx2", "hx2"}, {"a.b/c", "b/c"}, {"plain", ""}, {"dir/x.", ""}};
    for (const auto& e : extensions) {
        EXPECT_EQ(ResultFileManager::getResultFileExtension_i(e.first), e.second);
    }
    // Two plug-ins listed in two calls offer "hx2" four times, yet the set must hold it once.
    pwr::PWSet<std::string> found;
    m_manager.getSupportedExtensions(found, m_system);
    m_manager.getSupportedExtensions(found, m_system);
    EXPECT_EQ(found, (pwr::PWSet<std::string>{"hx2"}));

    // Usage, unlike the extension set, keeps one line for each capability, lowest version first.
    // The null parser and JSON pointers are fine because getUsage leaves those parameters unnamed
    // and unused.
    std::ostringstream usage;
    m_manager.getUsage(usage, nullptr, m_system, "", false, nullptr);
    std::ostringstream expected;
    expected << pwr::usage::Option("hx2", "Read HXA files with version <= 2.0.0", 2, false) << '\n'
             << pwr::usage::Option("hx2", "Read HXA files with version <= 3.0.0", 2, false) << '\n';
    EXPECT_EQ(usage.str(), expected.str());
}

}  // namespace
