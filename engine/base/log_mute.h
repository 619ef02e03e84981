// A per-thread mute of the engine's log lines, for code that tries whether bytes
// decode as something they may well not be: the failures of such a try are expected
// and must not reach the user. Lines of other threads are not affected.
#pragma once

namespace pwr {

// Silences every log line of the calling thread while it lives (mutes nest).
class ScopedLogMute {
public:
    ScopedLogMute() noexcept;
    ~ScopedLogMute();
    ScopedLogMute(const ScopedLogMute&) = delete;
    ScopedLogMute& operator=(const ScopedLogMute&) = delete;
};

// True while a ScopedLogMute lives on the calling thread.
bool logMuted() noexcept;

}  // namespace pwr
