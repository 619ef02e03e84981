// Waits on several selectables at once with one poll.
#pragma once

#include <vector>

#include "base/fd.h"

namespace pwr {

class SelectGroup {
public:
    // Appends to the read list (not owned; no duplicate check).
    void addRead(Selectable* selectable);

    // Fill `ready` with the readable selectables, in list order; 0, or 1 on failure.
    // A time-out of 0 seconds and 0 microseconds waits without limit.
    int select(std::vector<Selectable*>& ready);
    int select(std::vector<Selectable*>& ready, long seconds, long microseconds);
    int select(std::vector<Selectable*>& ready, const std::vector<Selectable*>& list, long seconds,
               long microseconds);

private:
    int select_i(std::vector<Selectable*>& ready, const std::vector<Selectable*>& list, long seconds,
                 long microseconds);

    std::vector<Selectable*> m_readList;
};

}  // namespace pwr
