// What a process set on a descriptor for signal-driven I/O: its owner
// (F_GETOWN_EX), its signal (F_GETSIG) and whether O_ASYNC is on, read so that a
// test can tell they are what the host left.
#pragma once

#include <fcntl.h>

#include <ostream>

namespace hxtest {

struct SignalIoSettings {
    f_owner_ex owner{};
    int signal = 0;
    bool async = false;

    static SignalIoSettings of(int descriptor) {
        SignalIoSettings settings;
        fcntl(descriptor, F_GETOWN_EX, &settings.owner);
        settings.signal = fcntl(descriptor, F_GETSIG);
        settings.async = (fcntl(descriptor, F_GETFL) & O_ASYNC) != 0;
        return settings;
    }

    bool operator==(const SignalIoSettings& other) const {
        return owner.type == other.owner.type && owner.pid == other.owner.pid && signal == other.signal &&
               async == other.async;
    }
};

inline void PrintTo(const SignalIoSettings& settings, std::ostream* out) {
    *out << "owner type " << settings.owner.type << " pid " << settings.owner.pid << ", signal " << settings.signal
         << (settings.async ? ", O_ASYNC" : "");
}

}  // namespace hxtest
