// The temporary files the generator makes itself (the event lists and the
// merged uncore data) are the user's alone, whatever the umask lets through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "run_fixture.h"

using namespace qd5gentest;

namespace {

class UmaskZero {
public:
    UmaskZero() : m_before(::umask(0)) {}
    ~UmaskZero() { ::umask(m_before); }

private:
    mode_t m_before;
};

// Permission bits of a file; -1 when it is not there.
int permissionsOf(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The generator is held while it reads the first package's uncore file, a
// FIFO here: every temporary file it made is then there, until the test
// writes the package's data.
TEST(GeneratorTemporaryFiles, AreCreatedForTheUserAlone) {
    const UmaskZero umaskZero;
    RunFixture f{"modes"};
    const uint32_t core = f.addCoreDescriptor();
    f.addUncoreDescriptor();
    f.addEvents({"INST_RETIRED.ANY"}, {"UNC_CHA_CLOCKTICKS"});
    f.cpus = 2;
    f.packages = 1;
    f.addUncore = 1;
    f.writeSamples(0, {{core, 5, 1}});
    f.writeSamples(1, {{core, 6, 2}});
    const std::string package = f.seed + "2.unc";
    ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
    f.writeModuleFiles();
    f.writeUserMarkers();
    f.samples = 2;
    std::atomic<bool> done{false};
    uint32_t code = 1;
    std::thread generation([&] {
        code = f.generate();
        done.store(true);
    });
    const std::string merged = f.seed + "unc.txt";
    while (!done.load() && permissionsOf(merged) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool held = !done.load();
    EXPECT_TRUE(held) << "the generation never merged the uncore data";
    if (held) {
        for (const char* name : {"events.txt", "events_unc.txt", "unc.txt"}) {
            EXPECT_EQ(permissionsOf(f.seed + name), 0600) << name << ": 0" << std::oct << permissionsOf(f.seed + name);
        }
        // Opened once the generator reads the package; its data ends at the close.
        const int writer = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        const std::string data(40, 'a');
        EXPECT_EQ(::write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(writer);
    }
    generation.join();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(streamData(f.output, 1), std::string(40, 'a'));
    EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
