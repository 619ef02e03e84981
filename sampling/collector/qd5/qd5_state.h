// Module state shared by the sample-record descriptions and the event
// tables (one set per process, released by QD5_UTIL_Cleanup).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "qd5_util.h"

namespace qd5 {

struct Description {
    QDRW_DATA_DESC_ENTRY entry{};
    std::wstring name;
    bool named = false;
    QD5_LIST_ELEMENT element{};
};

std::list<Description>& descriptions();
void resetDescriptions();

}  // namespace qd5
