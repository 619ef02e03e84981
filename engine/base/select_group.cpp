/*
 * Waits until at least one of several selectables has input or the time runs out. The public
 * overloads all lead to select_i, which lets each selectable enter its descriptors in one poll
 * array, waits, and then asks each whether its entries became readable.
 */
#include "base/select_group.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "base/log.h"

namespace pwr {

void SelectGroup::addRead(Selectable* selectable) { m_readList.push_back(selectable); }

int SelectGroup::select(std::vector<Selectable*>& ready) { return select_i(ready, m_readList, 0, 0); }

int SelectGroup::select(std::vector<Selectable*>& ready, long seconds, long microseconds) {
    return select_i(ready, m_readList, seconds, microseconds);
}

int SelectGroup::select(std::vector<Selectable*>& ready, const std::vector<Selectable*>& list, long seconds,
                        long microseconds) {
    return select_i(ready, list, seconds, microseconds);
}

int SelectGroup::select_i(std::vector<Selectable*>& ready, const std::vector<Selectable*>& list, long seconds,
                          long microseconds) {
    // poll takes milliseconds, and -1 means no limit: 2 seconds and 500000 microseconds become
    // 2500.
    const int timeoutMs =
        (seconds == 0 && microseconds == 0) ? -1 : static_cast<int32_t>(microseconds / 1000 + seconds * 1000);
    std::vector<pollfd> entries;
    try {
        // poll skips entries with a negative descriptor, so a slot that nobody fills stays inert.
        entries.assign(list.size(), pollfd{-1, 0, 0});
    } catch (const std::bad_alloc&) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Error allocating memory for file descriptors\n");
        return 1;
    }
    const int count = static_cast<int>(entries.size());
    int used = 0;
    for (Selectable* selectable : list) {
        selectable->addToReadSet(entries.data(), count, used);
    }
    while (poll(entries.data(), static_cast<nfds_t>(used), timeoutMs) < 0) {
        // A signal only interrupts the wait, so it starts again with the full time-out.
        if (errno != EINTR) {
            std::perror("select error");
            return 1;
        }
    }
    for (Selectable* selectable : list) {
        if (selectable->isReadable(entries.data(), count)) {
            // Results are appended, so anything the caller left in ready stays in front; after a
            // time-out the return value is still 0.
            ready.push_back(selectable);
        }
    }
    return 0;
}

}  // namespace pwr
