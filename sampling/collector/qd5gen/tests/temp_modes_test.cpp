// The temporary files the generator makes itself (the event lists and the
// merged uncore data) are the user's alone, whatever the umask lets through.
//
// They are looked at while the generator reads the first package's uncore
// file: the C library's fread is wrapped in this program, and the generator's
// calls reach the wrapper, which looks before the first read of that file.
// Every temporary file is there then, and still open.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "run_fixture.h"

namespace {

// Permission bits of a file; -1 when it is not there.
int permissionsOf(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

const char* const c_temporaries[] = {"events.txt", "events_unc.txt", "unc.txt"};

// The package file the generator is held at, and the modes seen there.
struct Hold {
    std::string seed;
    std::string package;
    bool reached = false;
    std::map<std::string, int> modes;
};

Hold* g_hold = nullptr;

bool isFile(int descriptor, const std::string& name) {
    struct stat open {};
    struct stat named {};
    return descriptor >= 0 && ::fstat(descriptor, &open) == 0 && ::stat(name.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

extern "C" size_t fread(void* data, size_t size, size_t count, std::FILE* stream) {
    static const auto s_real =
        reinterpret_cast<size_t (*)(void*, size_t, size_t, std::FILE*)>(dlsym(RTLD_NEXT, "fread"));
    Hold* hold = g_hold;
    if (hold != nullptr && !hold->reached && isFile(fileno(stream), hold->package)) {
        hold->reached = true;
        for (const char* name : c_temporaries) hold->modes[name] = permissionsOf(hold->seed + name);
    }
    return s_real(data, size, count, stream);
}

namespace {

using namespace qd5gentest;

class UmaskZero {
public:
    UmaskZero() : m_before(::umask(0)) {}
    ~UmaskZero() { ::umask(m_before); }

private:
    mode_t m_before;
};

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
    Hold hold;
    hold.seed = f.seed;
    hold.package = f.seed + "2.unc";
    f.writeRaw(hold.package, std::string(40, 'a'));
    f.writeModuleFiles();
    f.writeUserMarkers();
    f.samples = 2;
    g_hold = &hold;
    const uint32_t code = f.generate();
    g_hold = nullptr;
    EXPECT_EQ(code, 0u);
    ASSERT_TRUE(hold.reached) << "the generation never read the package's uncore data";
    for (const char* name : c_temporaries) {
        EXPECT_EQ(hold.modes[name], 0600) << name << ": 0" << std::oct << hold.modes[name];
    }
    EXPECT_EQ(streamData(f.output, 1), std::string(40, 'a'));
    EXPECT_TRUE(f.leftovers().empty());
}

}  // namespace
