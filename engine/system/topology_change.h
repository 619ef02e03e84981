// One change of the set of online logical processors during a collection
// (offline, online prepare, online), stamped with the time-stamp counter.
// Kept by the CPU metadata and stored in the result file as a 22-byte record.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace pwr {

class Serializer;

class TopologyChange {
public:
    enum Type : int32_t { OFFLINE = 1, ONLINE_PREPARE = 2, ONLINE = 3 };

    static const char* typeName(int32_t type);

    void setType(int32_t type);

    void serialize(Serializer& s) const;
    void serialize_i(Serializer& s) const;
    int deserialize(Serializer& s);
    int deserialize_i(Serializer& s);

    uint64_t tsc = 0;
    int32_t type = 0;
    uint16_t logicalProcId = 0;
    uint16_t coreId = 0;
    uint16_t pkgId = 0;
    int32_t moduleId = -1;
    std::string typeNameText = "NOP";
};

bool operator==(const TopologyChange& a, const TopologyChange& b);
std::ostream& operator<<(std::ostream& os, const TopologyChange& change);

}  // namespace pwr
