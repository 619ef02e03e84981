// The session frame of the C interface: one process-wide session under one
// lock; argument and state checks; every exception mapped to a result code.
#include "qvl.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "data_callback_scope.h"
#include "qvl_exceptions.h"
#include "qvl_manager.h"

struct qvlSession {
    qv::core::Manager* manager;
    bool initialized;
    // The process whose session this is: the one that initialized it, or a
    // forked child that began calls of its own once its parent's collection was
    // over (ForkedChildMayProceed). A copy another process holds is closed at
    // its exit without waiting.
    pid_t owner;
    pthread_mutex_t lock;
    // Set when the process exits: the manager is destroyed next, so no later
    // call may reach it.
    std::atomic<bool> closedByExit;
};

namespace {

using qv::core::CollectorApiException;
using qv::core::CollectorApiUnavailableException;
using qv::core::DataCallbackScope;
using qv::core::Manager;
using qv::core::SessionNotInitializedException;

constexpr qv_result_t kOk = QVL_SUCCESS;
constexpr qv_result_t kInvalidArgument = QVL_INVALID_ARGUMENT;
constexpr qv_result_t kConfigRejected = QVL_CONFIG_REJECTED;
constexpr qv_result_t kNotInitialized = QVL_NOT_INITIALIZED;
constexpr qv_result_t kFailure = QVL_FAILURE;
constexpr qv_result_t kParentCollection = QVL_PARENT_COLLECTION;
constexpr size_t kMaxConfigBytes = 1048576;  // 1 MiB

// A collector's code reaches the application unchanged: the header documents
// each under its own name.
namespace result = collector_api::result;
static_assert(result::kSuccess == QVL_SUCCESS && result::kInvalidArgument == QVL_INVALID_ARGUMENT &&
              result::kNotInContinuousMode == QVL_CONTINUOUS_MODE && result::kNotReady == QVL_NOT_READY &&
              result::kStillRunning == QVL_STILL_RUNNING && result::kNotRunning == QVL_NOT_RUNNING &&
              result::kNotSupported == QVL_NOT_SUPPORTED && result::kNoDataCallback == QVL_NO_DATA_CALLBACK &&
              result::kFailure == QVL_FAILURE);

qvlSession g_session = {nullptr, false, 0, PTHREAD_MUTEX_INITIALIZER, false};

qv_result_t MapCurrentException() {
    try {
        throw;
    } catch (const CollectorApiException& e) {
        return static_cast<qv_result_t>(e.Code());
    } catch (const CollectorApiUnavailableException&) {
        return kFailure;
    } catch (const SessionNotInitializedException&) {
        return kNotInitialized;
    } catch (const nlohmann::json::exception&) {
        return kConfigRejected;
    } catch (const std::invalid_argument&) {
        return kInvalidArgument;
    } catch (...) {
        return kFailure;
    }
}

// Runs one session call under the session lock and maps its failure; from
// inside the data callback it returns at once.
template <typename Body>
qv_result_t RunLocked(Body&& body) {
    if (DataCallbackScope::Active()) {
        return QVL_IN_DATA_CALLBACK;
    }
    if (pthread_mutex_lock(&g_session.lock) != 0) {
        return kFailure;
    }
    qv_result_t result = kOk;
    try {
        body();
    } catch (...) {
        result = MapCurrentException();
    }
    pthread_mutex_unlock(&g_session.lock);
    return result;
}

void CheckSession(const qvlSession* session) {
    if (session == nullptr) {
        throw std::invalid_argument("session is null");
    }
    if (session != &g_session) {
        throw std::invalid_argument("foreign session pointer");
    }
}

// The manager is a static of the library, destroyed while the process exits.
// A host that exits (from its data callback, say) while other threads of it
// are inside session calls, or waiting to make one, would have it destroyed
// under those calls: registered once the manager exists, this runs before its
// destruction, waits for the call in progress to end and closes the session,
// so that every later call (one that waited for the lock included) answers
// without reaching the manager. The wait is bounded, so that a call that
// waits on the exiting thread cannot hold the exit for ever. A forked child
// waits for nothing: the call in progress is on a thread of its parent.
constexpr time_t kExitWaitSeconds = 5;

void CloseSessionAtExit() {
    if (g_session.owner != getpid()) {
        g_session.closedByExit = true;
        return;
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kExitWaitSeconds;
    const bool locked = pthread_mutex_timedlock(&g_session.lock, &until) == 0;
    g_session.closedByExit = true;
    if (locked) {
        pthread_mutex_unlock(&g_session.lock);
    }
}

Manager& InitializedManager() {
    if (!g_session.initialized || g_session.closedByExit) {
        throw SessionNotInitializedException();
    }
    return *g_session.manager;
}

// The frame of every session function but qvlInitialize.
template <typename Operation>
qv_result_t SessionCall(qvlSession* session, Operation&& operation) {
    return RunLocked([&] {
        CheckSession(session);
        operation(InitializedManager());
    });
}

// A child forked (without exec) from the session's process holds a copy of its
// state without its collection: the collectors' threads, files, result file and
// driver connection stay the parent's. While the parent's collection is alive
// the child's calls are refused, so that nothing of it is stopped, aggregated,
// replaced or destroyed from the child; otherwise the copy becomes the child's
// own session, whose collections are the child's.
void ForkedChildMayProceed(const Manager& manager) {
    if (g_session.owner == getpid()) {
        return;
    }
    if (manager.HoldsCollection()) {
        throw CollectorApiException(kParentCollection);
    }
    g_session.owner = getpid();
}

// The frame of the session functions that act on the collectors.
template <typename Operation>
qv_result_t LifecycleCall(qvlSession* session, Operation&& operation) {
    return SessionCall(session, [&](Manager& manager) {
        ForkedChildMayProceed(manager);
        operation(manager);
    });
}

// A thread of the parent may have held the session lock at the fork; the child
// has no such thread, and its own calls must be able to take the lock.
void ResetSessionLockInChild() { g_session.lock = PTHREAD_MUTEX_INITIALIZER; }

}  // namespace

extern "C" {

qv_result_t qvlInitialize(qvlSession** session) {
    if (session == nullptr) {
        return kInvalidArgument;
    }
    *session = nullptr;
    return RunLocked([&] {
        if (g_session.closedByExit) {
            throw std::runtime_error("the process is exiting");
        }
        if (!g_session.initialized) {
            Manager& manager = Manager::Instance();
            static const bool s_exitAwaitsCalls = std::atexit(&CloseSessionAtExit) == 0;
            static const bool s_childTakesLock = pthread_atfork(nullptr, nullptr, &ResetSessionLockInChild) == 0;
            (void)s_exitAwaitsCalls;
            (void)s_childTakesLock;
            manager.Initialize();
            g_session.owner = getpid();
            g_session.manager = &manager;
            g_session.initialized = true;
        }
        *session = &g_session;
    });
}

qv_result_t qvlGetCapabilities(qvlSession* session, const char** capabilities_json) {
    if (capabilities_json == nullptr) {
        return kInvalidArgument;
    }
    *capabilities_json = nullptr;
    return SessionCall(session, [&](Manager& manager) { *capabilities_json = manager.GetCapabilitiesJson().c_str(); });
}

qv_result_t qvlSetDataCallback(qvlSession* session, qvlDataCallback data_callback, void* user_data) {
    return RunLocked([&] {
        if (data_callback == nullptr) {
            throw std::invalid_argument("data_callback is null");
        }
        CheckSession(session);
        Manager& manager = InitializedManager();
        ForkedChildMayProceed(manager);
        manager.SetDataCallback(data_callback, user_data);
    });
}

qv_result_t qvlConfigure(qvlSession* session, const char* config_json) {
    return LifecycleCall(session, [&](Manager& manager) {
        if (config_json != nullptr && strnlen(config_json, kMaxConfigBytes + 1) > kMaxConfigBytes) {
            throw nlohmann::json::other_error::create(501, "config exceeds maximum size of 1 MiB", nullptr);
        }
        manager.Configure(config_json);
    });
}

// Registered once, at the first successful start, after the exit-time stops
// the collectors made then: the end of delivery runs before them. The stop
// the engine registers at each later start runs before it and drops the
// engine's own deliveries first (process_end.h gives the whole order).
qv_result_t qvlStart(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) {
        manager.Start();
        static const bool s_deliveryEndsAtExit = std::atexit(&Manager::EndDeliveryAtExit) == 0;
        (void)s_deliveryEndsAtExit;
    });
}

qv_result_t qvlStartPaused(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) { manager.StartPaused(); });
}

qv_result_t qvlStop(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) { manager.Stop(); });
}

qv_result_t qvlPause(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) { manager.Pause(); });
}

qv_result_t qvlResume(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) { manager.Resume(); });
}

qv_result_t qvlAggregateData(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) { manager.AggregateData(); });
}

qv_result_t qvlDestroy(qvlSession* session) {
    return LifecycleCall(session, [](Manager& manager) {
        manager.Destroy();
        g_session.initialized = false;
    });
}

}  // extern "C"
