// Processor trace, LBR list and topology programming of a core event
// library: the trace control value from the user's configuration text, the
// architectural LBR register list, the LBR depth and the two-register
// platform topology read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_state.h"
#include "kap_library_entries.h"
#include "evdb_text.h"
#include "kap_status.h"
#include "samputil.h"

using namespace perf4;

namespace {

// One accepted item of the configuration text.
void enabled(const char* what) { LOGIT_A(0x22000000, "DLL_Set_IPT_Config: %s enabled", what); }

// Warns on standard output as well as in the log. The callers then go on to the next item, so a
// feature the processor lacks drops out of the configuration without failing it.
void unsupported(const char* what) {
    std::printf("WARNING: IPT %s is not supported on processor. Ignored\n", what);
    LOGIT_A(0x42000000, "DLL_Set_IPT_Config: %s is not supported on processor. Ignored", what);
}

// True only when the prefix matches and the remainder parses in the given base. A bad number
// therefore looks like no match, and the item falls through to the last branch, which rejects the
// configuration. No range is imposed here, so the callers mask the value to its field.
bool numberAfter(const std::string& item, const char* prefix, int base, uint64_t* out) {
    const size_t n = std::strlen(prefix);
    return item.compare(0, n, prefix) == 0 && evdb::parseUnsigned(item.substr(n), base, ~uint64_t{0}, out);
}

}  // namespace

extern "C" {

// The capability and output pointer are checked before the request itself, so a processor without
// ToPA gets an error even when no trace was asked for. Items are applied from left to right as
// they are read, so those ahead of a rejected one have already changed the record and the control
// value.
unsigned int DLL_Set_IPT_Config(KAP_IPT_CONFIG* ipt, const KAP_IPT_CAPS* caps, uint64_t* control_out) {
    if (caps == nullptr || (caps->flags & KAP_IPT_CAP_TOPA) == 0) {
        LOGIT_A(0x82000000, "DLL_Set_IPT_Config: Processor does not support ToPA");
        return kap::status::NoProcessorTrace;
    }
    if (control_out == nullptr) {
        LOGIT_A(0x82000000, "DLL_Set_IPT_Config: ipt_control_value pointer is NULL");
        return kap::status::IncompletePlatform;
    }
    // With no trace requested this succeeds without writing the control value, so the caller's
    // variable keeps what it held.
    if (sp_local == nullptr || sp_local->processor_trace == 0 || ipt == nullptr) {
        return 0;
    }
    state().iptConfig = ipt;
    *control_out = 0;
    if (lent().drvCfg != nullptr) {
        lent().drvCfg->reserved0 = 2;
    }
    if (sp_local->ipt_config == nullptr || sp_local->ipt_config[0] == '\0') {
        std::printf("No IPT configuration is requested!\n");
        LOGIT_A(0x42000000, "DLL_Set_IPT_Config: No IPT configuration requested.");
        return kap::status::InvalidOption;
    }
    // Both names are references to the caller's storage. The control value was zeroed above, but
    // the options word was not, so bits already set in the record stay set unless an item replaces
    // their field.
    uint64_t& options = ipt->options;
    uint64_t& control = *control_out;
    const uint32_t cap = caps->flags;
    // The four-bit threshold lives in options bits 5 to 8 and is copied to control bits 19 to 22,
    // replacing what was there. A threshold of 3 is 0x60 in the options and becomes 0x180000 in
    // the control value.
    auto cycThreshold = [&] { control = (control & ~(0xFull << 19)) | ((options >> 5 & 0xF) << 19); };
    auto mtcFrequency = [&] { control = (control & ~(0xFull << 14)) | ((options >> 11 & 0xF) << 14); };
    std::string text(sp_local->ipt_config);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(':', start);
        const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Moving past the end of the text is what stops the loop. For "branch:tsc", 10 characters
        // long, start goes from 0 to 7 to 11. Empty items, as in "os::usr", are skipped.
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        if (item.empty()) {
            continue;
        }
        uint64_t n = 0;
        if (item == "branch") {
            options |= 1u << 0;
            control |= 1u << 13;
            enabled("branch");
        } else if (item == "power") {
            if ((cap & KAP_IPT_CAP_POWER_EVENTS) == 0) {
                unsupported("power");
                continue;
            }
            options |= 1u << 1;
            control |= 1u << 4;
            enabled("power");
        } else if (item == "os") {
            options |= 1u << 3;
            control |= 1u << 2;
            enabled("os");
        } else if (item == "usr") {
            options |= 1u << 2;
            control |= 1u << 3;
            enabled("usr");
        } else if (item == "cyc") {
            if ((cap & KAP_IPT_CAP_CYCLE_ACCURATE) == 0) {
                unsupported("cyc");
                continue;
            }
            // Sets the enable bit 4 and all four threshold bits above it, so the threshold becomes
            // 15. Order matters: "cyc:cycthresh=3" ends with 3, while "cycthresh=3:cyc" ends with
            // 15.
            options |= 0x1Full << 4;
            control |= 1u << 1;
            cycThreshold();
            enabled("cyc");
        } else if (numberAfter(item, "cycthresh=", 10, &n)) {
            // Only the low four bits are kept, so 18 is stored as 2.
            options = (options & ~(0xFull << 5)) | ((n & 0xF) << 5);
            cycThreshold();
            LOGIT_A(0x22000000, "DLL_Set_IPT_Config: cycthresh set");
        } else if (numberAfter(item, "cr3filter=", 16, &n)) {
            if ((cap & KAP_IPT_CAP_CR3_FILTER) == 0) {
                unsupported("cr3filter");
                continue;
            }
            // The number is read as hexadecimal and kept in the record; the control value receives
            // only the bit that turns the filter on.
            options |= 1u << 9;
            ipt->cr3 = n;
            control |= 1u << 7;
            enabled("cr3filter");
        } else if (item == "mtc") {
            if ((cap & KAP_IPT_CAP_MTC) == 0) {
                unsupported("mtc");
                continue;
            }
            // As with cyc, the enable bit and a frequency of 15 are set together, so an mtcfreq
            // item takes effect only when it comes later.
            options |= 0x1Full << 10;
            control |= 1u << 9;
            mtcFrequency();
            enabled("mtc");
        } else if (numberAfter(item, "mtcfreq=", 10, &n)) {
            if ((cap & KAP_IPT_CAP_MTC) == 0) {
                unsupported("mtcfreq");
                continue;
            }
            options = (options & ~(0xFull << 11)) | ((n & 0xF) << 11);
            mtcFrequency();
            LOGIT_A(0x22000000, "DLL_Set_IPT_Config: mtcfreq set");
        } else if (item == "tsc") {
            options |= 1u << 15;
            control |= 1u << 10;
            enabled("tsc");
        } else if (numberAfter(item, "psbfreq=", 10, &n)) {
            // Intel PT reports configurable PSB frequency and cycle-accurate mode through one
            // capability bit, hence the same flag as for cyc.
            if ((cap & KAP_IPT_CAP_CYCLE_ACCURATE) == 0) {
                unsupported("psbfreq");
                continue;
            }
            options = (options & ~(0xFull << 16)) | ((n & 0xF) << 16);
            control = (control & ~(0xFull << 24)) | ((n & 0xF) << 24);
            LOGIT_A(0x22000000, "DLL_Set_IPT_Config: psbfreq set");
        } else if (item == "ptw") {
            if ((cap & KAP_IPT_CAP_PTWRITE) == 0) {
                unsupported("ptw");
                continue;
            }
            options |= 1u << 20;
            control |= 1u << 12;
            enabled("ptw");
        } else if (item == "ringbuf") {
            ipt->buffer |= 1u;
            enabled("ringbuf");
        } else if (item.compare(0, 8, "bufsize=") == 0) {
            const std::string size = item.substr(8);
            if (size == "small" || size == "large") {
                // Both size bits are cleared before one is set, so they stay exclusive and the
                // last size wins. Bit 0, set by ringbuf, is preserved.
                ipt->buffer = (ipt->buffer & ~uint64_t{0x6}) | (size == "small" ? 0x2u : 0x4u);
            }
            LOGIT_A(0x22000000, "DLL_Set_IPT_Config: bufsize set");
        } else {
            std::fprintf(stderr, "Invalid IPT trace config: %s\n", item.c_str());
            LOGIT_A(0x82000000, "DLL_Set_IPT_Config: Invalid IPT trace config: %s", item.c_str());
            return kap::status::InvalidOption;
        }
    }
    return 0;
}

// The returned list belongs to the library state: the caller must not free it, and the next
// successful call destroys it.
const QD5_LBR_LIST* DLL_Set_Up_LBR_List(void* /*reserved*/, void* /*reserved*/, unsigned int enabled_flag) {
    if (enabled_flag == 0) {
        return nullptr;
    }
    if (lent().cpuid != nullptr && cpuidWord(KAP_CPUID_LBRS) == 0) {
        LOGIT_A(0x42000000, "DLL_Set_Up_LBR_List: Not collecting LBRs as Arch LBRs is turned off in the platform.\n");
        return nullptr;
    }
    auto list = std::make_unique<QD5_LBR_LIST>();
    std::memset(list.get(), 0, sizeof *list);
    list->size = sizeof *list;
    list->num_slots = 100;
    // Slot 0 stays zero. Three groups of 32 registers, each followed by one single register, make
    // 99 entries, which fill slots 1 to 99 of the 100 declared.
    uint32_t slot = 1;
    auto add = [&](uint16_t kind, uint16_t index, uint32_t reg) { list->slots[slot++] = {kind, index, reg}; };
    for (uint16_t i = 0; i < 32; ++i) add(1, i, 0x1500u + i);
    add(4, 32, 0x1DD);
    for (uint16_t i = 0; i < 32; ++i) add(2, i, 0x1600u + i);
    add(5, 32, 0x1DE);
    // Without a capability record the third group is included. With one, only formats 5, 7 and 63
    // get it; otherwise slots 67 to 99 stay zero from the memset.
    const uint64_t format = lent().perfCapab != nullptr ? lent().perfCapab->value & KAP_PERF_CAP_LBR_FORMAT : 0;
    if (lent().perfCapab != nullptr && format != 5 && format != 7 && format != 63) {
        LOGIT_A(0x42000000, "Platform does not support LBR_INFO.\n");
    } else {
        for (uint16_t i = 0; i < 32; ++i) add(3, i, 0x1200u + i);
        add(6, 32, 0x1E0);
    }
    state().lbr = std::move(list);
    return state().lbr.get();
}

// Returns the smallest supported depth that is at least the wanted one. Byte k of the CPUID word,
// when not zero, stands for depth 8 * (k + 1): a request for 20 gives 24 if byte 2 is set,
// otherwise the next larger supported depth. Requests above 64 always give 0.
unsigned int common_Get_LBR_Max_Depth(unsigned int wanted) {
    const uint64_t depths = cpuidWord(KAP_CPUID_LBR_DEPTHS);
    for (uint32_t k = 0; lent().cpuid != nullptr && k < 8; ++k) {
        const uint32_t depth = 8 * (k + 1);
        if ((depths >> (8 * k) & 0xFF) != 0 && depth >= wanted) {
            LOGIT_A(0x22000000, "common_Get_LBR_Max_Depth: user-input = %u,  Max LBR depth = %u\n", wanted, depth);
            return depth;
        }
    }
    LOGIT_A(0x42000000, "CPUID depth array has no valid LBR depths. LBRs are skipped\n");
    return 0;
}

unsigned int DLL_Build_Topology_Programming(KAP_TOPO_RECORD* record) {
    if (record == nullptr) {
        return 1;
    }
    // DLL_Populate_Platform_Topology picks its area by the same feature test. The two must agree,
    // or it would decode an area that was not programmed here.
    KAP_TOPO_AREA& area = featureAvailable("feature.sampling.platform_topo_ext") ? record->extended : record->base;
    area.count = 2;
    area.kind = 4;
    area.reads[0] = {0x1AD, 1, ~uint64_t{0}};
    area.reads[1] = {0x1AE, 1, ~uint64_t{0}};
    return 1;
}

// The out table starts at 32-bit word 1302 of the topology node `out`; the
// hardware-read counts are bounded by the node's size.
unsigned int DLL_Populate_Platform_Topology(const KAP_TOPO_RECORD* record, void* /*reserved*/, uint32_t* out) {
    constexpr uint64_t capacity = KAP_TOPO_NODE_SIZE / 4 - 1302;
    if (record == nullptr || out == nullptr) {
        return 1;
    }
    const KAP_TOPO_AREA& area = featureAvailable("feature.sampling.platform_topo_ext") ? record->extended : record->base;
    const uint32_t n = area.value_count < KAP_TOPO_MAX_VALUES ? area.value_count : KAP_TOPO_MAX_VALUES;
    uint32_t* table = out + 1302;
    uint64_t e = 0;
    uint64_t k = 0;
    // Values come in pairs, one from each register, and an odd count is rounded up: 3 values give
    // 2 pairs. The bounds test below keeps the partner's index inside the array.
    for (uint32_t pair = 0; pair < (n + 1) / 2; ++pair) {
        const uint64_t first = area.values[2 * pair];
        const uint64_t second = 2 * pair + 1 < KAP_TOPO_MAX_VALUES ? area.values[2 * pair + 1] : 0;
        for (uint32_t j = 0; j < 8; ++j) {
            // Bytes of the second register are running totals, and the matching bytes of the first
            // are the values to repeat. Totals 2 and 4 with values 40 and 38 fill entries 0 and 1
            // with 40, and 2 and 3 with 38. A total that does not rise adds nothing, and e and k
            // carry over to the next pair.
            const uint64_t h = second >> (8 * j) & 0xFF;
            if (h > e) {
                const uint32_t value = static_cast<uint32_t>(first >> (8 * j) & 0xFF);
                for (uint64_t p = k; p < k + h - e && p < capacity; ++p) {
                    table[p] = value;
                }
                k += h - e;
                e = h;
            }
        }
    }
    return 1;
}

}  // extern "C"
