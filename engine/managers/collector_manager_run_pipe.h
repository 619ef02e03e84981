// The collection's self-pipe: signal handlers, stop requests from other
// threads and the end of the measured program reach the collection's wait as
// 32-bit commands written into it. It is made once per process (close-on-exec,
// non-blocking) and accepts commands only while a collection runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/fd.h"

namespace pwr {

class CollectionPipe : public FD {
public:
    // Internal command: some child process changed state.
    static constexpr int32_t c_childEvent = 5;

    static CollectionPipe& instance();

    int open(const char* path) override;
    // Opens the pipe when needed; true when it is open.
    bool ensureOpen();
    void close() override {}
    bool isOpen() const override;
    std::string toString() override;

    // Commands are taken from now on (earlier ones are dropped) until
    // deactivate; a stop requested before is posted at once.
    void activate();
    // Ends taking commands; an announced collection and its kept stop request are used up.
    void deactivate();
    // A collection has been set up and is about to begin: a stop request from
    // now until it begins is kept for it. Forgets an earlier kept request.
    void announceCollection();
    // Ends the running collection, or the announced one as soon as it begins;
    // outside both it is forgotten.
    void requestStop();
    bool isActive() const;

    // Async-signal-safe: writes the command when a collection runs; false when
    // fewer than 4 bytes went in.
    bool post(int32_t command) const noexcept;
    // One command: 4 bytes read, 0 nothing to read, a short count otherwise.
    int take(int32_t& command);

protected:
    int getReadDescriptor_i() const override;
    int getWriteDescriptor_i() const override;

private:
    CollectionPipe() = default;
    void drain_i();
};

// The handler installed for the signals that end a collection.
void pw_sig_handler_i(int signalNumber);

}  // namespace pwr
