// The marks of descriptor numbers of 1,024 and above live in blocks made as they are
// first needed. A module that holds its own copy of the marks (a collector plug-in that
// links the output-file library) frees them when it is unloaded: a host that loads it,
// marks such descriptors and unloads it again and again holds no more memory for it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "forked_child.h"

#if defined(HXTEST_ADDRESS_SANITIZER)
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// Bytes the process has allocated and not freed.
std::size_t allocatedBytes() {
#if defined(HXTEST_ADDRESS_SANITIZER)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 now = mallinfo2();
    return now.uordblks + now.hblkhd;
#endif
}

// The first number of three later blocks, and the limit of open files they need.
constexpr int c_numbers[] = {1024, 2048, 4096};
constexpr rlim_t c_needed = 4097;
// No later block is smaller than its 1,024 numbers' marks, of two 8-byte words or more each.
constexpr std::size_t c_smallestBlockBytes = 1024 * 2 * 8;
constexpr int c_cycles = 32;

class MarksOfAnUnloadedModule : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &m_saved), 0); }

    void TearDown() override {
        for (const int number : m_placed) close(number);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    // Loads the module, marks the numbers in its copy and unloads it.
    void cycle() {
        void* module = dlopen(OUTPUT_FILE_MARKS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto* mark = reinterpret_cast<void (*)(int)>(dlsym(module, "hxKeepFromForkedChildren"));
        ASSERT_NE(mark, nullptr) << dlerror();
        for (const int number : c_numbers) mark(number);
        ASSERT_EQ(dlclose(module), 0) << dlerror();
        ASSERT_EQ(dlopen(OUTPUT_FILE_MARKS_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "the module stayed loaded: its unload cannot be seen here";
    }

    rlimit m_saved{};
    std::vector<int> m_placed;
};

TEST_F(MarksOfAnUnloadedModule, AreFreedWithIt) {
    if (m_saved.rlim_cur < c_needed) {
        const rlimit raised{c_needed, std::max(m_saved.rlim_max, c_needed)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "not run: descriptor " << c_needed - 1 << " needs a limit of " << c_needed
                         << " open files, above this process's hard limit of " << m_saved.rlim_max;
        }
    }
    const std::string path = hxtest::scratchDir() + "/marked_by_a_module.txt";
    const int output = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0) << std::strerror(errno);
    for (const int number : c_numbers) {
        ASSERT_EQ(dup3(output, number, O_CLOEXEC), number) << std::strerror(errno);
        m_placed.push_back(number);
    }
    close(output);
    // The first load makes what the loader keeps for good.
    ASSERT_NO_FATAL_FAILURE(cycle());
    const std::size_t before = allocatedBytes();
    for (int i = 0; i < c_cycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
    const std::size_t after = allocatedBytes();
    EXPECT_LT(after - std::min(before, after), c_smallestBlockBytes)
        << "bytes held after " << c_cycles << " loads and unloads: " << before << " before, " << after << " after";
}

}  // namespace
