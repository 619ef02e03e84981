// Exit handlers the library registers over many collections of one session:
// the end of delivery is registered once for the process, not once a start.
// Every registration of this process goes through the executable's
// __cxa_atexit (atexit included), which counts those of the library's own
// functions before handing them on.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "session_fixture.h"

namespace {

std::atomic<int> g_libraryRegistrations{0};

}  // namespace

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso) {
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto s_next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(function), &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libqvcore") != nullptr) {
        ++g_libraryRegistrations;
    }
    return s_next(function, argument, dso);
}

namespace {

using qvtest::Config;
using qvtest::SessionTest;

TEST_F(SessionTest, ManyCollectionsRegisterNoMoreExitHandlersThanOne) {
    halvorix().AddCapability("cpu");
    Start();
    ASSERT_EQ(qvlConfigure(m_session, Config({"cpu"}).c_str()), 0);
    const auto round = [this] {
        ASSERT_EQ(qvlStart(m_session), 0);
        ASSERT_EQ(qvlStop(m_session), 0);
    };
    const int beforeStart = g_libraryRegistrations.load();
    round();
    const int afterFirst = g_libraryRegistrations.load();
    EXPECT_GT(afterFirst, beforeStart) << "the first start registers the end of delivery";
    for (int i = 0; i < 100; ++i) round();
    EXPECT_EQ(g_libraryRegistrations.load(), afterFirst);
}

}  // namespace
