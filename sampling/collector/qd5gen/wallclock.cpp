// Wall-clock stream of a run: one marker file per target pairs the driver's
// time stamps with the wall-clock time elapsed since set-up, one record at
// set-up and one per interval from a thread until the stream is stopped.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "kap_markers.h"
#include "kap_status.h"
#include "plxk.h"
#include "samputil.h"
#include "sysglue.h"
#include "wallclock_timer.h"

// One stream, shared by the caller and its thread. Set-up fills in the targets, handles, start
// time and timer before the thread starts. After that, stop is the signal from WCLK_STREAM_Stop to
// the thread, hence atomic, and the thread writes through the handles until it is joined.
struct WCLK_STREAM_CONTEXT {
    uint32_t targetCount = 0;
    std::vector<PLXK_HANDLE> handles;
    std::atomic<bool> stop{false};
    timeval start{};
    std::thread thread;
    uint32_t intervalMs = 0;
    qd5gen::WallclockTimer* timer = nullptr;
};

namespace {

constexpr unsigned int c_levelError = 0x81000000u;
constexpr unsigned int c_levelTrace = 0x11000000u;

using GetTimeStamp = unsigned int (*)(unsigned int count, uint64_t* time_stamps);

// Written by WCLK_STREAM_Setup before it starts the thread, because the thread looks up the
// time-stamp entry again through findTimeStamp. A library handed in at set-up must therefore stay
// loaded while the stream runs.
void* s_veneerHandle = GKW_INVALID_HANDLE;

// The sleep ignores the stop flag, so a stop is noticed only when the current interval ends: with
// 1000 ms, WCLK_STREAM_Stop may block for close to a second.
class SystemTimer : public qd5gen::WallclockTimer {
public:
    void wait(std::chrono::milliseconds interval, const std::atomic<bool>&) override {
        std::this_thread::sleep_for(interval);
    }
    bool now(timeval* time) override { return ::gettimeofday(time, nullptr) == 0; }
};

SystemTimer s_systemTimer;
std::atomic<qd5gen::WallclockTimer*> s_timer{&s_systemTimer};

bool valid(GKW_HANDLE h) { return h != nullptr && h != GKW_INVALID_HANDLE; }

// The time-stamp entry of the driver-abstraction library: from the handle
// given at set-up, else from "libveneer.so" opened here (*opened is set).
uint32_t findTimeStamp(GetTimeStamp* function, GKW_HANDLE* opened) {
    *opened = GKW_INVALID_HANDLE;
    GKW_HANDLE library = s_veneerHandle;
    if (!valid(library)) {
        library = GKW_DLL_Open("libveneer.so", 2);
        if (!valid(library)) {
            return kap::status::LibraryNotLoaded;
        }
        *opened = library;
    }
    *function = reinterpret_cast<GetTimeStamp>(GKW_DLL_Sym(library, "VENEER_Get_Time_Stamp"));
    // Only a library opened here is closed; a handle given at set-up stays the caller's. On
    // success *opened passes to the calling function, which must close it after its last call
    // through *function.
    if (*function == nullptr) {
        if (valid(*opened)) {
            GKW_DLL_Close(*opened);
            *opened = GKW_INVALID_HANDLE;
        }
        return kap::status::EntryPointMissing;
    }
    return 0;
}

void closeAll(WCLK_STREAM_CONTEXT* c) {
    for (PLXK_HANDLE h : c->handles) {
        PLXK_close(h);
    }
    c->handles.clear();
}

// The microsecond difference may be negative, so the arithmetic is signed. From 10 s 900000 us to
// 12 s 100000 us gives 2 s and -800000 us, that is 2000000000 - 800000000 = 1200000000 ns.
uint64_t elapsedNs(const timeval& start, const timeval& now) {
    const int64_t seconds = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec);
    const int64_t micros = static_cast<int64_t>(now.tv_usec) - static_cast<int64_t>(start.tv_usec);
    return static_cast<uint64_t>(seconds * 1000000000LL + micros * 1000LL);
}

}  // namespace

void qd5gen::setWallclockTimer(WallclockTimer* timer) { s_timer.store(timer != nullptr ? timer : &s_systemTimer); }

extern "C" {

uint32_t WCLK_STREAM_Setup(uint32_t interval_ms, uint32_t target_count, wchar_t* const* file_names,
                           void* veneer_handle, void* /*unused*/, WCLK_STREAM_CONTEXT** context) {
    if (context == nullptr || (target_count != 0 && file_names == nullptr)) {
        return kap::status::InvalidArgument;
    }
    *context = nullptr;
    auto* c = new (std::nothrow) WCLK_STREAM_CONTEXT;
    if (c == nullptr) {
        LOGIT_A(0x82000000u, "%s:%d Calloc failed\n", __func__, __LINE__);
        LOGIT_A(0x82000000u, "%s:%d Encountered null pointer\n", __func__, __LINE__);
        return kap::status::OutOfMemory;
    }
    s_veneerHandle = veneer_handle;
    c->targetCount = target_count;
    c->intervalMs = interval_ms;
    c->timer = s_timer.load();
    // Shared way out for failures up to the start of the thread. The handles vector holds just the
    // files opened so far, so closeAll closes those and no others, and no thread is using the
    // context when it is deleted.
    auto fail = [c](uint32_t code) {
        closeAll(c);
        delete c;
        return code;
    };
    for (uint32_t t = 0; t < target_count; ++t) {
        PLXK_HANDLE h = nullptr;
        uint32_t code = PLXK_open(&h, file_names[t], QDRW_MODE_MARKER);
        if (code != 0) {
            return fail(code);
        }
        // Stored before the calls below, so that fail closes this file too when one of them goes
        // wrong.
        c->handles.push_back(h);
        if ((code = PLXK_create(h, 0, L"Wallclock Markers")) != 0) {
            LOGIT_A(c_levelTrace, "PLXK creation failed!\n");
            return fail(code);
        }
        if ((code = PLXK_set_type(h, 0, PLXK_KIND_WALLCLOCK, 7, 6)) != 0) {
            LOGIT_A(c_levelTrace, "PLXK set type failed!\n");
            return fail(code);
        }
    }
    GetTimeStamp getTimeStamp = nullptr;
    GKW_HANDLE opened = GKW_INVALID_HANDLE;
    uint32_t code = findTimeStamp(&getTimeStamp, &opened);
    std::vector<uint64_t> stamps(target_count);
    if (code == 0) {
        code = c->timer->now(&c->start) ? 0u : 123u;
    }
    if (code == 0) {
        // One call takes the stamps of all targets, straight after the start time is read, so the
        // first markers pair elapsed time 0 with these stamps.
        code = getTimeStamp(target_count, stamps.data());
    }
    for (uint32_t t = 0; code == 0 && t < target_count; ++t) {
        code = PLXK_set_start_wallclock(c->handles[t], 0, 0);
        if (code == 0) {
            code = PLXK_add_wallclock_marker(c->handles[t], 0, 0, 0, 0, 0, stamps[t]);
        }
    }
    // Closed only now, as getTimeStamp points into this library. The thread looks the entry up
    // again for itself.
    if (valid(opened)) {
        GKW_DLL_Close(opened);
    }
    if (code != 0) {
        LOGIT_A(c_levelError, "PLXK starting marker creation failed!\n");
        return fail(code);
    }
    try {
        c->thread = std::thread([c] { WCLK_STREAM_thread(c); });
    } catch (const std::system_error&) {
        return fail(kap::status::InvalidArgument);
    }
    *context = c;
    return 0;
}

// Returns 1 after a requested stop and 0 when the entry point or the clock cannot be had; the
// std::thread started in set-up discards the value.
void* WCLK_STREAM_thread(void* context) {
    auto* c = static_cast<WCLK_STREAM_CONTEXT*>(context);
    GetTimeStamp getTimeStamp = nullptr;
    GKW_HANDLE opened = GKW_INVALID_HANDLE;
    if (c == nullptr || findTimeStamp(&getTimeStamp, &opened) != 0) {
        return reinterpret_cast<void*>(0);
    }
    std::vector<uint64_t> stamps(c->targetCount);
    uintptr_t result = 0;
    for (;;) {
        c->timer->wait(std::chrono::milliseconds(c->intervalMs), c->stop);
        timeval now{};
        if (!c->timer->now(&now)) {
            break;
        }
        // Tested after the wait and before the stamps are read, so a stop that came during the
        // wait adds no further marker.
        if (c->stop.load()) {
            result = 1;
            break;
        }
        const uint64_t elapsed = elapsedNs(c->start, now);
        // A failed stamp read skips this interval only. The elapsed time is measured from the
        // start and not summed up, so later markers are unaffected.
        if (c->targetCount == 0 || getTimeStamp(c->targetCount, stamps.data()) != 0) {
            continue;
        }
        for (uint32_t t = 0; t < c->targetCount; ++t) {
            if (PLXK_add_wallclock_marker(c->handles[t], 0, elapsed, 0, 0, 0, stamps[t]) != 0) {
                break;
            }
        }
    }
    if (valid(opened)) {
        GKW_DLL_Close(opened);
    }
    return reinterpret_cast<void*>(result);
}

// A context that is not null is deleted on both ways out, so the caller must not use it again
// whatever the result.
uint32_t WCLK_STREAM_Stop(WCLK_STREAM_CONTEXT* context) {
    if (context == nullptr) {
        return kap::status::InvalidArgument;
    }
    context->stop.store(true);
    try {
        // The join comes before the handles are finished and the context is deleted, because the
        // thread uses both until it ends.
        context->thread.join();
    } catch (const std::system_error& e) {
        LOGIT_A(c_levelTrace, "wclk_stream_Stop(): pthread_join failed with status %d\n", e.code().value());
    }
    uint32_t result = 0;
    for (size_t t = 0; t < context->handles.size(); ++t) {
        const uint32_t done = PLXK_done(context->handles[t], 0);
        if (done != 0) {
            // The remaining files are closed too rather than left open.
            for (size_t r = t; r < context->handles.size(); ++r) {
                PLXK_close(context->handles[r]);
            }
            delete context;
            return done;
        }
        result = PLXK_close(context->handles[t]);
    }
    delete context;
    return result;
}

}  // extern "C"
