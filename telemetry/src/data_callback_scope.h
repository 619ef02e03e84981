// Marks the threads that are running the application's data callback. A
// session call from there must not wait for the session lock: the thread that
// holds it may be waiting for this very thread (qvlStop joining a collector's
// delivery thread), so the C interface refuses such a call at once.
#pragma once

namespace qv::core {

class DataCallbackScope {
public:
    DataCallbackScope();
    ~DataCallbackScope();
    DataCallbackScope(const DataCallbackScope&) = delete;
    DataCallbackScope& operator=(const DataCallbackScope&) = delete;

    // True while the calling thread is inside the data callback.
    static bool Active();
};

}  // namespace qv::core
