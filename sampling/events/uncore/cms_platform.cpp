// Platform rows of the uncore CMS event library and their selection per
// device (platform ids as the platform-identification library reports them).
#include <algorithm>
#include <cstring>

#include "cms_state.h"
#include "kap_library_entries.h"
#include "samputil.h"

using namespace cms;

namespace {

// Ends each platform table. Multiplatform_Find_Platform_Index has no other bound, so every table
// must finish with such a row and no real platform may use this id.
constexpr uint32_t c_endId = 0;

EventFieldRow makeFields149() {
    EventFieldRow row{};
    row.head.id = 149;
    // Fields not listed stay off, and DLL_Populate_Drv_Event then leaves the matching driver
    // fields alone.
    for (uint32_t b : {F_CODE_BYTE, F_UMASK, F_COUNTER, F_COUNTER_COUNT, F_NAME, F_DESCRIPTION, F_EDGE, F_TID,
                       F_THRESHOLD, F_FILTER, F_INTERNAL, F_INVERT, F_UMASK_EXT, F_EXPERIMENTAL, F_FILTER_VALUE,
                       F_EVENT_STATUS}) {
        // Field numbers start at 24, so the array index is the number minus 24, the same offset
        // that enabled() applies.
        row.enabled[b - 24] = 1;
    }
    return row;
}

EventFieldRow aliasFields(uint32_t id) {
    EventFieldRow row{};
    row.head.id = id;
    // The flags stay zero because the search moves on to the row for 149 and returns that one
    // instead.
    row.head.alias = 149;
    return row;
}

// With u units: entries 11u + 3, control 5u + 1, data 4u, enable and disable u + 1.
OpInfoRow opRow(uint32_t id, uint32_t u) {
    // The groups follow one another without gaps. For 8 units there are 91 entries: control 0 to
    // 40, data 41 to 72, enable 73 to 81 and disable 82 to 90.
    OpInfoRow row{};
    row.head.id = id;
    row.entries = 11 * u + 3;
    row.controlFirst = 0;
    row.controlCount = 5 * u + 1;
    row.dataFirst = 5 * u + 1;
    row.dataCount = 4 * u;
    row.enableFirst = 9 * u + 1;
    row.enableCount = u + 1;
    row.disableFirst = 10 * u + 2;
    row.disableCount = u + 1;
    return row;
}

// The start indexes must agree with the layout in opRow, so both tables need the same unit count
// for a platform.
LocalInfoRow localRow(uint32_t id, uint32_t u) {
    LocalInfoRow row{};
    row.head.id = id;
    row.globalControl = 0x700;
    row.globalEnableValue = 0;
    row.globalDisableValue = 1;
    row.unitControl = 0x340F;
    const uint32_t data[4] = {0x340C, 0x340D, 0x341C, 0x341D};
    const uint32_t control[4] = {0x3406, 0x3407, 0x3416, 0x3417};
    std::memcpy(row.dataRegs, data, sizeof data);
    std::memcpy(row.controlRegs, control, sizeof control);
    row.unitStride = 0x20;
    row.unitInit = 1;
    row.unitEnable = 0;
    row.unitDisable = 1;
    // Twelve hex digits of F, a mask of 48 bits.
    row.widthMask = 0xFFFFFFFFFFFFull;
    row.globalControlIndex = 0;
    row.dataStart = 5 * u + 1;
    // The first entry of the enable and disable groups is the global one and the units follow. For
    // 8 units, global enable is 73 with units from 74, and global disable is 82 with units from
    // 83.
    row.globalEnableIndex = 9 * u + 1;
    row.unitEnableStart = 9 * u + 2;
    row.globalDisableIndex = 10 * u + 2;
    row.unitDisableStart = 10 * u + 3;
    return row;
}

CommonConfigRow commonRow(uint32_t id, uint32_t units) {
    CommonConfigRow row{};
    row.head.id = id;
    row.word = 4;
    row.countersPerBox = 4;
    row.libraryName = "server_cms";
    row.helpFile = "server_cms.chm";
    row.units = units;
    // DLL_Get_Num_Events_Per_Group counts zero boxes as one.
    row.boxes = 0;
    row.fixedCounters = 0;
    row.extraCounters = 0;
    row.boxMask = 0xF;
    row.groupSubType = 407;
    row.pmuName = "cms";
    return row;
}

template <typename Row>
Row aliasRow(uint32_t id) {
    Row row{};
    row.head.id = id;
    row.head.alias = 149;
    return row;
}

template <typename Row>
Row endRow() {
    Row row{};
    row.head.id = c_endId;
    return row;
}

// The tables are not const because the search stamps the row it ends on. Here all platforms share
// the flags of 149, while the tables below give 170 and 158 rows of their own for their unit
// counts.
EventFieldRow g_eventFieldNodes[] = {makeFields149(), aliasFields(170), aliasFields(158), aliasFields(159),
                                     endRow<EventFieldRow>()};
OpInfoRow g_opInfoNodes[] = {opRow(149, 90), opRow(170, 70), opRow(158, 8), aliasRow<OpInfoRow>(159),
                             endRow<OpInfoRow>()};
LocalInfoRow g_localInfoNodes[] = {localRow(149, 90), localRow(170, 70), localRow(158, 8),
                                   aliasRow<LocalInfoRow>(159), endRow<LocalInfoRow>()};
CommonConfigRow g_commonConfigNodes[] = {commonRow(149, 90), commonRow(170, 70), commonRow(158, 8),
                                         aliasRow<CommonConfigRow>(159), endRow<CommonConfigRow>()};

// A row without a name fits any device. A named row needs an equal descriptor, so a device without
// one cannot match it.
bool nameMatches(const RowHead& head, const KAP_DEVICE_INFO* info) {
    return head.name == nullptr ||
           (info->descriptor != nullptr && std::strcmp(head.name, info->descriptor) == 0);
}

}  // namespace

extern "C" {

int Multiplatform_Find_Platform_Index(KAP_DEVICE_INFO* info, void* table, unsigned int row_size) {
    if (info == nullptr) {
        LOGIT_A(0x82000000, "device_info is NULL (%s)\n", "Multiplatform_Find_Platform_Index");
        return -1;
    }
    // Each row is read through a RowHead pointer, so every row type must begin with its RowHead.
    if (table == nullptr || row_size < sizeof(RowHead)) {
        return -1;
    }
    auto* base = static_cast<uint8_t*>(table);
    auto row = [&](uint32_t i) { return reinterpret_cast<RowHead*>(base + size_t{i} * row_size); };
    uint32_t wanted = info->platform_id;
    uint32_t restarts = 0;
    for (uint32_t i = 0;; ++i) {
        RowHead* head = row(i);
        if (head->id == c_endId) {
            // The end row is stamped too, which records the device that was not found.
            head->stamp = info->unit_count;
            head->stampedId = info->platform_id;
            LOGIT_A(0x42000000, "Couldn't find platform index (%d)\n", static_cast<int>(info->platform_id));
            return -1;
        }
        // Id 0xFFFF is a wildcard. Rows are tried in order, so an earlier match hides later ones.
        const bool match = (head->id == wanted || head->id == 0xFFFF) && nameMatches(*head, info);
        if (!match) {
            continue;
        }
        // An alias restarts the search under the other id. The limit of 8 stops aliases that point
        // at each other from looping forever; after that the alias row itself is returned.
        if (head->id == wanted && head->alias != 0 && restarts < 8) {
            wanted = head->alias;
            ++restarts;
            // The loop's increment wraps this to 0, so the search resumes at the first row. Device
            // 159 in g_opInfoNodes meets its alias at row 3, restarts for 149 and ends with index
            // 0.
            i = static_cast<uint32_t>(-1);
            continue;
        }
        head->stamp = info->unit_count;
        // Records the device's real id, not the alias target: 159 in the example above.
        head->stampedId = info->platform_id;
        return static_cast<int>(i);
    }
}

// Must run before the exports that depend on a platform row. The tables are searched separately
// because their indexes can differ: 170 resolves to row 0 in the field table but to row 1 in the
// others. The result is the index in the common table.
int DLL_Initialize_Device_Platform_Information(KAP_DEVICE_INFO* info) {
    State& s = state();
    const int fields = Multiplatform_Find_Platform_Index(info, g_eventFieldNodes, sizeof(EventFieldRow));
    if (fields < 0) {
        return -1;
    }
    s.fields = &g_eventFieldNodes[fields];
    const int ops = Multiplatform_Find_Platform_Index(info, g_opInfoNodes, sizeof(OpInfoRow));
    if (ops < 0) {
        return -1;
    }
    s.registers = &g_opInfoNodes[ops];
    const int local = Multiplatform_Find_Platform_Index(info, g_localInfoNodes, sizeof(LocalInfoRow));
    if (local < 0) {
        return -1;
    }
    s.local = &g_localInfoNodes[local];
    const int common = Multiplatform_Find_Platform_Index(info, g_commonConfigNodes, sizeof(CommonConfigRow));
    if (common < 0) {
        return -1;
    }
    s.common = &g_commonConfigNodes[common];
    // Set only after all four lookups succeed; the pointer is borrowed, so the device record must
    // outlive its use here.
    s.device = info;
    return common;
}

// The scan entry of this library's units: the first free one (among the
// entries every driver scans) is claimed for the selected device.
unsigned int DLL_Set_Uncore_Topology_Info_For_Scan(void* topology) {
    const State& s = state();
    // Needs a platform selected beforehand. The result is 1 when an entry was claimed and 0
    // otherwise.
    if (topology == nullptr || s.common == nullptr || s.device == nullptr) return 0;
    auto* entries = static_cast<KAP_UNCORE_TOPOLOGY_ENTRY*>(topology);
    for (uint32_t i = 0; i < KAP_UNCORE_TOPOLOGY_OLD_ENTRIES; ++i) {
        KAP_UNCORE_TOPOLOGY_ENTRY& e = entries[i];
        if (e.requested != 0) continue;
        e.requested = 1;
        // The platform id and unit name are what DLL_Configure_Uncore_Topology later uses to
        // recognize this entry.
        e.platform_id = s.device->platform_id;
        strcpy_safe(e.pmu_name, sizeof e.pmu_name, s.common->pmuName);
        return 1;
    }
    return 0;
}

// The device has the units the scan found, at most as many as its platform
// row programs; a device the driver did not scan keeps its count.
unsigned int DLL_Configure_Uncore_Topology(void* topology, KAP_DEVICE_INFO* device) {
    const State& s = state();
    if (topology == nullptr || device == nullptr || s.common == nullptr) return 1;
    const auto* entries = static_cast<const KAP_UNCORE_TOPOLOGY_ENTRY*>(topology);
    for (uint32_t i = 0; i < KAP_UNCORE_TOPOLOGY_OLD_ENTRIES; ++i) {
        const KAP_UNCORE_TOPOLOGY_ENTRY& e = entries[i];
        // The entry must have been both requested and scanned, for this platform and this unit
        // name. The comparison stops at the array size, so a name that fills the array is not read
        // past its end.
        if (e.requested == 0 || e.scanned == 0 || e.platform_id != device->platform_id ||
            std::strncmp(e.pmu_name, s.common->pmuName, sizeof e.pmu_name) != 0) {
            continue;
        }
        // With a row of 90 units, a scan that found 96 gives 90 and one that found 60 gives 60.
        // Only the first matching entry counts.
        device->unit_count = std::min(e.units, unitsOf());
        LOGIT_A(0x11000000, "%s units found: %u\n", s.common->pmuName, device->unit_count);
        break;
    }
    return 1;
}

}  // extern "C"

namespace cms {

// Valid field numbers are 24 to 71, one per flag. Others, and any query before a platform is
// selected, give false instead of reading outside the array.
bool enabled(uint32_t fieldByte) {
    const State& s = state();
    return s.fields != nullptr && fieldByte >= 24 && fieldByte < 72 && s.fields->enabled[fieldByte - 24] != 0;
}

// Like the two functions below, returns 0 until a platform row is selected, so callers need no
// null check.
uint32_t countersPerBox() { return state().common != nullptr ? state().common->countersPerBox : 0; }

uint32_t extraCounters() { return state().common != nullptr ? state().common->extraCounters : 0; }

uint32_t unitsOf() { return state().common != nullptr ? state().common->units : 0; }

}  // namespace cms
