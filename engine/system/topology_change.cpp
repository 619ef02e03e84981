/*
 * Stores one change of the online processors as a fixed sequence of binary fields, reads it back,
 * compares it and prints it. The numeric type and its text belong together, and setType is what
 * keeps them in step; only the number is stored, and the reader derives the text again.
 */
#include "system/topology_change.h"

#include "base/log.h"
#include "system/record_io.h"
#include "utils/serializer.h"

namespace pwr {

const char* TopologyChange::typeName(int32_t type) {
    switch (type) {
        case OFFLINE: return "OFFLINE";
        case ONLINE_PREPARE: return "ONLINE PREPARE";
        case ONLINE: return "ONLINE";
        default: return "NOP";
    }
}

// Any number is kept as it is, even one without a name: 7 stays 7 and reads "NOP".
void TopologyChange::setType(int32_t newType) {
    type = newType;
    typeNameText = typeName(newType);
}

void TopologyChange::serialize(Serializer& s) const { serialize_i(s); }

// The order must match deserialize_i. The widths add up to 8 + 4 + 2 + 2 + 2 + 4 = 22 bytes.
void TopologyChange::serialize_i(Serializer& s) const {
    writeValue(s, tsc);
    writeValue(s, type);
    writeValue(s, logicalProcId);
    writeValue(s, coreId);
    writeValue(s, pkgId);
    writeValue(s, moduleId);
}

int TopologyChange::deserialize(Serializer& s) {
    if (deserialize_i(s) != 0) {
        // Follows the message of deserialize_i that names the missing field, so a failure logs two
        // lines.
        PW_LOG(2, "WARNING: error extracting topology changes!\n");
        return -1;
    }
    return 0;
}

int TopologyChange::deserialize_i(Serializer& s) {
    if (!readValue(s, tsc)) {
        PW_LOG(2, "WARNING: couldn't extract timestamp for topology change!\n");
        return -1;
    }
    // Read into a local first, so a missing type leaves the old number and text untouched. Fields
    // read before a failure keep their new values.
    int32_t rawType = 0;
    if (!readValue(s, rawType)) {
        PW_LOG(2, "WARNING: couldn't extract type for topology change!\n");
        return -1;
    }
    setType(rawType);
    if (!readValue(s, logicalProcId)) {
        PW_LOG(2, "WARNING: couldn't extract cpu id for topology change!\n");
        return -1;
    }
    if (!readValue(s, coreId)) {
        PW_LOG(2, "WARNING: couldn't extract core id for topology change!\n");
        return -1;
    }
    if (!readValue(s, pkgId)) {
        PW_LOG(2, "WARNING: couldn't extract pkg id for topology change!\n");
        return -1;
    }
    if (!readValue(s, moduleId)) {
        PW_LOG(2, "WARNING: couldn't extract module id for topology change!\n");
        return -1;
    }
    return 0;
}

// The text counts too: a type assigned directly, without setType, makes otherwise equal records
// differ.
bool operator==(const TopologyChange& a, const TopologyChange& b) {
    return a.tsc == b.tsc && a.type == b.type && a.logicalProcId == b.logicalProcId &&
           a.coreId == b.coreId && a.pkgId == b.pkgId && a.moduleId == b.moduleId &&
           a.typeNameText == b.typeNameText;
}

std::ostream& operator<<(std::ostream& os, const TopologyChange& c) {
    os << "Top Change:" << std::endl;
    os << "\ttsc = " << c.tsc << std::endl;
    os << "\ttype = " << c.typeNameText << std::endl;
    os << "\tlogicalProcID = " << c.logicalProcId << std::endl;
    os << "\tcoreID = " << c.coreId << std::endl;
    os << "\tmoduleID = " << c.moduleId << std::endl;
    os << "\tpkgID = " << c.pkgId << std::endl;
    return os;
}

}  // namespace pwr
