// The engine's statics that a thread changes while the process collects or
// aggregates, against children forked meanwhile that end by exit(): for each
// (the id registry, the process registry, the loggers, the report layouts, the
// unique-name counters), a thread of the test changes it without pause while
// the test forks children that call exit() at once. A child's copy is
// whatever the thread had half done at the fork: destroying it there (a vector
// being reallocated, a tree being rebalanced) ends the child by a signal or a
// double free, but only when the fork meets the few instructions where it is
// inconsistent. So the test looks at what decides it, every time: the
// program's operator new marks what the changing thread allocates, and its
// operator delete tells (through a pipe) each such block a child frees. A
// child's exit must free none of them, and every child must end by its own
// exit with its own status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "data/process.h"
#include "data/quantity.h"
#include "data/unique_id.h"
#include "forked_child.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"

namespace {

constexpr int c_childStatus = 41;
// Children a row forks: each meets the changing thread at another moment.
constexpr int c_children = 24;
// A child that has not ended by then hangs, however loaded the machine.
constexpr auto c_childPatience = std::chrono::seconds(30);

// In a child, memory that only the parent's threads reach (none of them is
// copied by fork) reads as leaked: the leak check of a sanitizer build is the
// parent's alone. Set in the child right after the fork.
bool s_inChild = false;
// Where a child's operator delete tells each block of the changing thread it frees.
int s_freedReport = -1;
// Set on the changing thread: what it allocates is marked.
thread_local bool t_changing = false;

// Every block starts with this header, so that operator delete knows who allocated it.
constexpr std::uint64_t c_plainBlock = 0x706c61696e626c6bULL;
constexpr std::uint64_t c_changedBlock = 0x6368616e67656462ULL;
constexpr std::size_t c_header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    void* block = std::malloc(size + c_header);
    if (block == nullptr) return nullptr;
    *static_cast<std::uint64_t*>(block) = t_changing ? c_changedBlock : c_plainBlock;
    return static_cast<char*>(block) + c_header;
}

void release(void* pointer) {
    if (pointer == nullptr) return;
    void* block = static_cast<char*>(pointer) - c_header;
    if (s_inChild && *static_cast<std::uint64_t*>(block) == c_changedBlock) {
        const char freed = 'f';
        (void)!write(s_freedReport, &freed, 1);
    }
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* pointer = allocate(size)) return pointer;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }

extern "C" int __lsan_is_turned_off() { return s_inChild ? 1 : 0; }

namespace {

struct Row {
    const char* name;
    // One change of the static; the thread repeats it until the row ends.
    std::function<void(unsigned)> change;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const pwr::SystemMetadata& noSystem() {
    static const pwr::SystemMetadata* const s_system = new pwr::SystemMetadata;
    return *s_system;
}

const Row c_rows[] = {
    {"IdRegistry",
     [](unsigned i) {
         // Registrations, and now and then the whole registry torn down and made again.
         pwr::Quantity::create(pwr::QUANTITY_VOLTAGE, "q" + std::to_string(i), "u", nullptr, 1.0);
         if (i % 4096 == 0) {
             pwr::UniqueId::destroy();
             pwr::UniqueId::initialize();
         }
     }},
    {"ProcessRegistry",
     [](unsigned i) {
         pwr::ProcessManager::instance().create(pwr::ProcessDescription(static_cast<int>(i % 4096), i, 1, "p"));
         if (i % 8192 == 0) pwr::ProcessManager::instance().clear();
     }},
    {"Loggers",
     [](unsigned i) {
         // Each thread's pending text is an entry of the logger's own until the thread flushes it.
         g_nullLogger << "line " << i << '\n';
         if (i % 4096 == 0) g_nullLogger.flush();
     }},
    {"ReportLayouts",
     [](unsigned) { pwr::WriterInterfaceConfigFileParser::instance()->parse({}, noSystem()); }},
    {"UniqueNames", [](unsigned i) { pwr::getUniqueIDFor("name-" + std::to_string(i % 100000)); }},
};

std::string rowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// The child's wait status; -1 when it did not end in c_childPatience, -3 when
// it was held by the sanitizer runtime of the test build (hxtest::heldBySanitizerRuntime).
int awaitChild(pid_t child) {
    const hxtest::ChildEnd end =
        hxtest::awaitChild(child, std::chrono::steady_clock::now(), c_childPatience, c_childPatience);
    return end.exited ? end.status : end.heldBySanitizer ? -3 : -1;
}

// The blocks of the changing thread that ended children freed, as told so far.
long freedSoFar(int report) {
    long count = 0;
    char bytes[256];
    for (ssize_t n = 0; (n = read(report, bytes, sizeof(bytes))) > 0;) count += n;
    return count;
}

class StaticStateFork : public testing::TestWithParam<Row> {};

TEST_P(StaticStateFork, AChildsExitFreesNothingTheParentsThreadsChange) {
    const Row& row = GetParam();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    s_freedReport = report[1];
    pwr::UniqueId::initialize();
    std::atomic<bool> done{false};
    std::atomic<unsigned> changes{0};
    std::thread changer([&] {
        t_changing = true;
        for (unsigned i = 1; !done.load(std::memory_order_relaxed); ++i) {
            row.change(i);
            changes.store(i, std::memory_order_relaxed);
        }
    });
    while (changes.load() == 0) std::this_thread::yield();

    int ended = 0;
    int held = 0;
    long freed = 0;
    std::vector<int> others;
    for (int i = 0; i < c_children; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            s_inChild = true;
            std::exit(c_childStatus);
        }
        const int status = awaitChild(child);
        freed += freedSoFar(report[0]);
        if (status == -3) {
            ++held;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == c_childStatus) {
            ++ended;
        } else {
            others.push_back(status);
        }
    }
    done.store(true);
    changer.join();
    pwr::UniqueId::destroy();
    close(report[0]);
    close(report[1]);
    s_freedReport = -1;

    EXPECT_EQ(freed, 0) << "blocks of the changing thread freed by the children's exits";
    // The test build's sanitizer does not hold its allocator's locks across fork(): a child it holds never ends.
    EXPECT_EQ(ended + held, c_children) << "wait statuses of the others: " << testing::PrintToString(others);
    EXPECT_LT(held, c_children);
}

INSTANTIATE_TEST_SUITE_P(Statics, StaticStateFork, testing::ValuesIn(c_rows), rowName);

}  // namespace
