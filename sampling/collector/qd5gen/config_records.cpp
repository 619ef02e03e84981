// Configuration records of a trace: the field descriptions of stream 0, the
// hardware configuration (nodes, CPUs, CPUID values) from the driver's system
// configuration record, modules, processor-trace set-up, the software
// configuration of the local or remote host, application, version, events
// and the stream information of the sample stream.
#include "config_records.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "perf_script.h"
#include "qd5_util.h"
#include "samputil.h"
#include "utils/input_file.h"

namespace qd5gen {

namespace {

// Translates raw collector data into the fixed-size records the QDRW writer expects and passes
// each to it. Most records are filled by byte offset with memcpy, so the numbers in the code are
// the layout itself and must change together with the stated record size. Shared input comes from
// state(), above all the system configuration record, the driver set-up and the application's
// process ids. Two lists are filled on the way for use elsewhere: dataDescriptions() and
// keptModules(). fillSysinfo edits its record in place, so it has to run before
// populateHardwareConfigInfo if its corrections are to reach the trace.
const uint8_t* at(const void* base, uint64_t offset) { return static_cast<const uint8_t*>(base) + offset; }

template <typename T>
T read(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Walks the table of sample record fields, adds them to stream 0 and keeps a copy grouped by
// record type. recordIds must arrive already sized: slot n receives the sub-type of the n-th
// trigger entry, and triggers beyond its size are counted but not stored. Library failures are
// printed and the walk goes on.
void addDataDescEntries(QDRW_HANDLE handle, std::vector<uint16_t>& recordIds) {
    uint32_t k = 0;
    bool uncore = false;
    const State& s = state();
    auto& perDescriptor = dataDescriptions();
    // Cleared first, so that a second call does not append to the groups of the previous one.
    perDescriptor.clear();
    for (QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1); e != nullptr;
         e = QD5_UTIL_Get_Next_Samp_Rec_Info(0)) {
        const QDRW_DATA_DESC_ENTRY entry = *e;
        if (entry.type == QD5_TYPE_TRIGGER) {
            if (k < recordIds.size()) {
                recordIds[k] = entry.sub_type;
            }
            // Counted before the uncore test below, so a group that is left out still uses up its
            // number and the later groups keep the same index as in recordIds.
            ++k;
            uncore = entry.sub_type == QD5GEN_RECORD_UNCORE;
        }
        // With a separate uncore stream requested, its fields are described there by
        // appendUncoreStream and must not appear in stream 0 as well. The flag holds until the
        // next trigger, so the whole group is passed over.
        if (uncore && s.addUncoreStream != 0) {
            continue;
        }
        // k counts the triggers seen so far, so the current group is k - 1: after the second
        // trigger, k is 2 and the fields go to group 1. This relies on the table beginning with a
        // trigger entry.
        perDescriptor[k - 1].push_back(entry);
        const unsigned int code = QDRW_add_data_descriptor_entry(handle, 0, &entry);
        if (code != 0) {
            printCodeText(code);
        }
        LOGIT_A(c_levelTrace, "type=%u, sub_type=%u, offset=%u, size=%u\n", entry.type, entry.sub_type, entry.offset,
                entry.size);
    }
    // Two descriptors for global section 3. The size of 144 for the module record has to match the
    // size that addModuleInfo writes at the start of each module.
    QDRW_DATA_DESC_ENTRY global[2]{};
    global[0].entry_size = global[1].entry_size = 72;
    global[0].type = 31;
    global[0].name = const_cast<wchar_t*>(L"DescriptorID");
    global[1].type = 33;
    global[1].size = 144;
    global[1].name = const_cast<wchar_t*>(L"ModuleRecord");
    const unsigned int code = QDRW_add_global_section_descriptor(handle, 3, global, 2);
    if (code != 0) {
        printCodeText(code);
    }
}

// Corrects CPU frequencies, and one value pair, directly in the caller's system configuration
// record. It follows the chain from head to node array, first node and per-CPU array, and returns
// without changes if a link is missing, an array is empty or the last one has another type.
void fillSysinfo(void* sysConfig, const uint64_t* freq, uint32_t freqCount, const DRV_PLATFORM_INFO_NODE_S* platform,
                 uint32_t lpe) {
    if (sysConfig == nullptr) {
        return;
    }
    const auto* head = static_cast<const KAP_SYS_CONFIG_HEAD*>(sysConfig);
    if (head->node_array_offset == 0) {
        return;
    }
    const auto* nodes = reinterpret_cast<const KAP_SYS_ARRAY_HDR*>(at(sysConfig, head->node_array_offset));
    if (nodes->num_entries == 0) {
        return;
    }
    // Two kinds of offset are in use: array offsets count from the start of the whole record,
    // while first_entry_offset counts from its own array header. Mixing the two bases would read
    // unrelated bytes.
    const auto* node = reinterpret_cast<const KAP_SYS_NODE_ENTRY*>(at(nodes, nodes->first_entry_offset));
    if (node->per_cpu_array_offset == 0) {
        return;
    }
    const auto* cpus = reinterpret_cast<const KAP_SYS_ARRAY_HDR*>(at(sysConfig, node->per_cpu_array_offset));
    if (cpus->type != KAP_SYS_ARRAY_PER_CPU || cpus->num_entries == 0) {
        return;
    }
    // Takes bits 8 to 15 of info. For info 0x1800 the factor is 0x18, or 24, and a multiplier of
    // 100 gives each CPU the frequency 2400. Without platform data the factor is 0 and the per-CPU
    // values are looked at instead.
    const uint32_t factor = platform != nullptr ? static_cast<uint32_t>((platform->info >> 8) & 0xFF) : 0;
    // A stride of 0 means the array gives none, and the entries are then taken as packed at the
    // size of the structure. A larger stride lets entries carry extra bytes that are stepped over.
    const uint32_t stride = cpus->stride != 0 ? cpus->stride : sizeof(KAP_SYS_PER_CPU_ENTRY);
    auto* first = const_cast<uint8_t*>(at(cpus, cpus->first_entry_offset));
    for (uint32_t i = 0; i < cpus->num_entries; ++i) {
        auto* entry = reinterpret_cast<KAP_SYS_PER_CPU_ENTRY*>(first + size_t{stride} * i);
        if (factor != 0) {
            // All ones marks a frequency that is not known. Only then is the caller's table used,
            // and only for a CPU number inside it; a frequency already present is kept.
            entry->frequency = static_cast<uint32_t>(static_cast<float>(factor) * state().freqMultiplier);
        } else if (entry->frequency == 0xFFFFFFFFu && freq != nullptr && entry->cpu_number < freqCount) {
            entry->frequency = static_cast<uint32_t>(freq[entry->cpu_number]);
        }
        // The replacement 65535 is the largest value that survives the later narrowing of value68
        // to 16 bits in populateHardwareConfigInfo.
        if (lpe != 0 && entry->value68 == 32 && entry->value44 == 0) {
            entry->value68 = 65535;
        }
    }
}

// Builds the tree of system, node, CPU, architecture and CPUID records from state().sysInfo and
// hands it over in one call at the end. Absent or empty input returns 0 before that call, so no
// hardware description is written; an array of an unexpected type returns an error code. Only the
// first node is described.
uint32_t populateHardwareConfigInfo(QDRW_HANDLE handle, const DRV_PLATFORM_INFO_NODE_S* platform) {
    const char* p = "qd5gen_Populate_Hardware_Config_Info: ";
    const State& s = state();
    LOGIT_A(c_levelTrace, "%sstart\n", p);
    if (s.sysInfo == nullptr) {
        return 0;
    }
    const auto* head = static_cast<const KAP_SYS_CONFIG_HEAD*>(s.sysInfo);
    const auto* nodes = reinterpret_cast<const KAP_SYS_ARRAY_HDR*>(at(s.sysInfo, head->node_array_offset));
    LOGIT_A(c_levelTrace, "%sSysinfo - %p\n", p, static_cast<const void*>(nodes));
    LOGIT_A(c_levelTrace, "%sSysInfo - array_num_entries=%d\n", p, static_cast<int>(nodes->num_entries));
    LOGIT_A(c_levelTrace, "%sSysInfo - array_type=%d\n", p, static_cast<int>(nodes->type));
    if (nodes->num_entries == 0) {
        return 0;
    }
    if (nodes->type != KAP_SYS_ARRAY_NODES) {
        return QD5GEN_E_ARRAY_TYPE;
    }
    const auto* node = reinterpret_cast<const KAP_SYS_NODE_ENTRY*>(at(nodes, nodes->first_entry_offset));
    QDRW_SYSTEM system{};
    system.record_size = 48;
    system.num_nodes = 1;
    const uint32_t platformWord = platform != nullptr ? platform->system_word : 0;
    // Keeps ten bits of the set-up word, from bit 1 upwards. For bits 0x807 the shift gives 0x403
    // and the mask leaves 3, because bit 11 falls outside.
    const uint32_t setupBits = s.hasSetup ? static_cast<uint32_t>((s.setup.bits >> 1) & 0x3FF) : 0;
    std::memcpy(system.head, &platformWord, 4);
    std::memcpy(system.head + 4, &setupBits, 4);
    QDRW_NODE qnode{};
    qnode.record_size = 40;
    QDRW_set_platform_type(&qnode, s.ctiType);
    // Copies bytes 4 to 11 of the node entry as one block. The head bytes that get no copy stay
    // zero from the initialisation.
    std::memcpy(&qnode.value8, at(node, 4), 8);
    std::memcpy(qnode.head, &node->value12, 4);
    std::memcpy(qnode.head + 8, &node->value16, 8);
    system.nodes = &qnode;
    LOGIT_A(c_levelTrace, "%sNode Array Info added\n", p);

    // These vectors own the memory that the node and CPU records point into, so they are declared
    // outside the block below and live until QDRW_set_system has been called.
    std::vector<QDRW_PER_CPU> cpuRecords;
    std::vector<std::vector<QDRW_ARCH>> archRecords;
    std::vector<std::vector<QDRW_CPUID>> cpuidRecords;
    // A node without CPUs is still written; its CPU pointer and count then stay zero.
    if (node->num_cpus != 0 && node->per_cpu_array_offset != 0) {
        const auto* cpus = reinterpret_cast<const KAP_SYS_ARRAY_HDR*>(at(s.sysInfo, node->per_cpu_array_offset));
        LOGIT_A(c_levelTrace, "%sp_percpu_gen_array_hdr->array_num_entries=%d\n", p, static_cast<int>(cpus->num_entries));
        if (cpus->num_entries == 0) {
            return 0;
        }
        if (cpus->type != KAP_SYS_ARRAY_PER_CPU) {
            return QD5GEN_E_ARRAY_TYPE;
        }
        LOGIT_A(c_levelTrace, "%sCPU Info Adding\n", p);
        // Never more CPU records than the node announces.
        const uint32_t count = std::min(cpus->num_entries, node->num_cpus);
        const uint32_t stride = cpus->stride != 0 ? cpus->stride : sizeof(KAP_SYS_PER_CPU_ENTRY);
        // A further header behind the CPU array gives each CPU two architecture records instead of
        // one.
        const uint16_t archCount = cpus->next_header_offset != 0 ? 2 : 1;
        // All three are sized once before the loop, so the references and data() pointers taken
        // inside it stay valid; growing them per CPU could move the elements.
        cpuRecords.resize(count);
        archRecords.resize(count);
        cpuidRecords.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const auto* e = reinterpret_cast<const KAP_SYS_PER_CPU_ENTRY*>(at(cpus, cpus->first_entry_offset) +
                                                                            size_t{stride} * i);
            QDRW_PER_CPU& r = cpuRecords[i];
            // Each CPU record states its own length of 64 bytes first. Bytes 8 to 11 are left open
            // here and receive the CPUID kind once the CPU's CPUID array has been examined.
            const uint32_t size = 64;
            std::memcpy(r.head, &size, 4);
            std::memcpy(r.head + 4, &e->cpu_number, 4);
            std::memcpy(r.head + 12, &e->own_cpu_number, 4);
            std::memcpy(r.head + 16, at(e, 4), 8);
            std::memcpy(r.head + 24, &e->value12, 4);
            std::memcpy(r.head + 28, &e->value44, 4);
            std::memcpy(r.head + 32, &e->value32, 8);
            std::memcpy(r.head + 40, &e->value56, 8);
            r.num_arch = archCount;
            // Narrowed to 16 bits, so a larger value would lose its upper half.
            r.value50 = static_cast<uint16_t>(e->value68);
            r.value52 = e->value64;
            LOGIT_A(c_levelTrace, "%sCPU Number - %d\n", p, static_cast<int>(e->cpu_number));
            LOGIT_A(c_levelTrace, "%sVexiq CPU Number - %d\n", p, static_cast<int>(e->own_cpu_number));
            LOGIT_A(c_levelTrace, "%sCPU Info added\n", p);
            LOGIT_A(c_levelTrace, "%sp_percpu_gen_array_hdr->hdr_next_gen_hdr.fs_offset-%ld\n", p,
                    static_cast<long>(cpus->next_header_offset));
            LOGIT_A(c_levelTrace, "%sCPU Arch Array Number - %d\n", p, static_cast<int>(archCount));
            LOGIT_A(c_levelTrace, "%sAdding CPU Arch Info, arch count - %d\n", p, static_cast<int>(archCount));
            uint32_t kind = 0;
            uint16_t family = 0;
            std::vector<QDRW_CPUID>& cpuid = cpuidRecords[i];
            // Every architecture record of a CPU reads the CPU's one CPUID array.
            for (uint16_t a = 0; a < archCount; ++a) {
                LOGIT_A(c_levelTrace, "%sp_gen_per_cpu[j].cpu_cpuid_array.fs_offset = %llu\n", p,
                        static_cast<unsigned long long>(e->cpuid_array_offset));
                // One CPU without CPUID data ends the whole function with 0, before
                // QDRW_set_system, rather than producing a partial list of CPUs.
                if (e->cpuid_array_offset == 0) {
                    return 0;
                }
                const auto* ids = reinterpret_cast<const KAP_SYS_ARRAY_HDR*>(at(s.sysInfo, e->cpuid_array_offset));
                if (ids->num_entries == 0) {
                    return 0;
                }
                LOGIT_A(c_levelTrace, "%sp_cpuid_gen_array_hdr->array_num_entries = %d\n", p,
                        static_cast<int>(ids->num_entries));
                if (ids->type != KAP_SYS_ARRAY_CPUID) {
                    return QD5GEN_E_ARRAY_TYPE;
                }
                LOGIT_A(c_levelTrace, "%sp_cpuid_gen_array_hdr->array_type = %d\n", p, static_cast<int>(ids->type));
                LOGIT_A(c_levelTrace, "qd5gen_Populate_Hardware_Config: CPUID Sub Type - %d\n",
                        static_cast<int>(ids->sub_type));
                // With two architecture records the second pass sets the same size and writes the
                // same contents again, so the data pointer does not move.
                cpuid.resize(ids->num_entries);
                const uint32_t idStride = ids->stride != 0 ? ids->stride : sizeof(KAP_SYS_CPUID_ENTRY);
                const uint8_t* firstId = at(ids, ids->first_entry_offset);
                // On x86 each entry keeps its leaf number and the 16 bytes of its four registers,
                // and the sub-type itself becomes the CPU's kind, which separates the plain from
                // the extended form.
                if (ids->sub_type == KAP_CPUID_SUBTYPE_X86 || ids->sub_type == KAP_CPUID_SUBTYPE_X86_EXT) {
                    LOGIT_A(c_levelTrace, "qd5gen_Populate_Hardware_Config x86 subtype!\n");
                    LOGIT_A(c_levelTrace, "%sx86- p_cpuid_gen_array_hdr->array_num_entries - %d\n", p,
                            static_cast<int>(ids->num_entries));
                    kind = ids->sub_type;
                    family = 1;
                    for (uint32_t j = 0; j < ids->num_entries; ++j) {
                        const auto* id = reinterpret_cast<const KAP_SYS_CPUID_ENTRY*>(firstId + size_t{idStride} * j);
                        cpuid[j].leaf = id->leaf;
                        std::memcpy(cpuid[j].regs, id->regs, 16);
                    }
                } else if (ids->sub_type == KAP_CPUID_SUBTYPE_OTHER) {
                    kind = 2;
                    family = 2;
                    for (QDRW_CPUID& c : cpuid) {
                        std::memcpy(&c, firstId, 16);  // node index 0
                    }
                } else {
                    // An unknown sub-type has no known entry layout, so the function gives up
                    // instead of copying bytes it cannot interpret.
                    LOGIT_A(c_levelTrace, "qd5gen_Populate_Hardware_Config: subtype not supported!\n");
                    return QD5GEN_E_CPUID_SUBTYPE;
                }
            }
            std::memcpy(r.head + 8, &kind, 4);
            // The architecture records of a CPU are identical and share one CPUID table, so
            // cpuidRecords must not change from here until the tree has been handed over.
            archRecords[i].assign(archCount, QDRW_ARCH{16, family, static_cast<uint16_t>(cpuid.size()), cpuid.data()});
            r.arch = archRecords[i].data();
            LOGIT_A(c_levelTrace, "%sCPU Arch Info added\n", p);
        }
        qnode.cpus = cpuRecords.data();
        qnode.num_cpus = count;
    }
    // The last point at which the local records, and the pointers between them, have to be intact.
    const unsigned int code = QDRW_set_system(handle, &system);
    logError(code);
    return code;
}

// Reads module records from the file's current position to its end and adds one module for each.
// The caller keeps ownership of the file. A null file counts as no modules and returns 0; the
// first module the library rejects ends the loop with its code.
uint32_t addModuleInfo(QDRW_HANDLE handle, std::FILE* file, uint32_t targetPid, bool keepForPerfScript) {
    if (file == nullptr) {
        return 0;
    }
    // The processes being profiled: the target, if one is given, plus the application ids in
    // state(). Modules loaded by one of them are marked in flags further down.
    std::set<uint64_t> pids;
    if (targetPid != 0) {
        pids.insert(targetPid);
    }
    pids.insert(state().appPids.begin(), state().appPids.end());
    LOGIT_A(c_levelTrace, "qd5gen_Add_Module_Info: Reading the module file\n");
    KAP_MODULE_FILE_RECORD h{};
    while (std::fread(&h, 1, sizeof h, file) == sizeof h) {
        // length counts the 80 header bytes as well, so a value below 81 leaves no room for a path
        // and the record yields no module.
        if (h.length < 81) {
            continue;
        }
        // At most 256 path bytes are read, which leaves a terminating zero in the 257-byte buffer.
        // A length of 100 gives 20 bytes; a length of 400 gives 256, and the seek below passes
        // over the other 64 so that the next read starts at a header.
        const size_t pathBytes = std::min<size_t>(h.length, 336) - 80;
        char path[257]{};
        if (std::fread(path, 1, pathBytes, file) != pathBytes) {
            LOGIT_A(c_levelError, "qd5gen_Add_Module_Info: the module file ends inside a record\n");
            break;
        }
        // The rest of an over-long record is not a header.
        if (h.length > 336 && std::fseek(file, static_cast<long>(h.length - 336), SEEK_CUR) != 0) {
            break;
        }
        const size_t pathLength = std::strlen(path);
        QDRW_MODULE m{};
        uint8_t* b = m.head;
        const uint32_t size = 144;
        std::memcpy(b, &size, 4);
        std::memcpy(b + 4, &h.value36, 4);
        std::memcpy(b + 8, &h.process_id, 4);
        // Translates the collector's bits to the trace's own. Each += touches a different bit, so
        // it acts like |=. With kind 0 and module_flags 0x81 the steps give 0x8000, 0x9000 and
        // 0x9800, and the constant at the end makes it 0x19800; a module of a profiled process
        // gets 0x19A00.
        uint32_t flags = (h.kind & 4) != 0 ? 0x4000 : 0x8000;
        const uint32_t mf = h.module_flags;
        if ((mf & 1) != 0) flags += 0x1000;
        // Both bits lead to the same flag and are tested together: two separate additions would
        // carry into the next bit if both were set.
        if ((mf & 0x2) != 0 || (mf & 0x80) != 0) flags += 0x800;
        if ((mf & 0x800) != 0) flags |= 0x80;
        if ((mf & 0x200) != 0) flags += 0x400;
        const bool offload = (mf & 0x400) != 0;
        if (offload) flags |= 0x100;
        if (!pids.empty() && pids.count(h.process_id) != 0) flags |= 0x200;
        flags |= 0x10000;
        std::memcpy(b + 12, &flags, 4);
        std::memcpy(b + 16, &h.value64, 8);
        std::memcpy(b + 24, &h.value8, 4);
        const uint32_t kindBits = h.kind & 3u;
        std::memcpy(b + 28, &kindBits, 4);
        const uint32_t v4 = h.value4;
        std::memcpy(b + 32, &v4, 4);
        // Only kind 3 keeps 64-bit values. For the others the upper half is cut off, so an address
        // of 0xFFFFFFFF08048000 becomes 0x08048000.
        const uint64_t length = kindBits == 3 ? h.map_length : (h.map_length & 0xFFFFFFFFu);
        const uint64_t address = kindBits == 3 ? h.load_address : (h.load_address & 0xFFFFFFFFu);
        std::memcpy(b + 40, &length, 8);
        std::memcpy(b + 48, &address, 8);
        const uint32_t ones = 0xFFFFFFFFu;
        std::memcpy(b + 60, &ones, 4);
        std::memcpy(b + 64, &mf, 4);
        std::memcpy(b + 68, &h.value72, 4);
        std::memcpy(b + 72, &h.value40, 8);
        // Widened before the shift so that the high half is kept: high 1 and low 0x2000 give
        // 0x100002000.
        const uint64_t pageOffset = (uint64_t{h.page_offset_high} << 32) | h.page_offset_low;
        std::memcpy(m.tail + 16, &pageOffset, 8);

        // An offset at or past the end of the path, possible when the path was cut to 256 bytes,
        // is treated as not given.
        size_t nameOffset = h.file_name_offset < pathLength ? h.file_name_offset : 0;
        // Without an offset, the name is what follows the last separator, but only for a rooted
        // path or one with a drive letter. "/usr/lib/libc.so" has its last slash at 8, so the name
        // starts at 9 as "libc.so". Other texts, such as "[vdso]", are kept whole.
        if (nameOffset == 0 && (path[0] == '/' || path[0] == '\\' || (pathLength > 1 && path[1] == ':'))) {
            const char* slash = std::strrchr(path, '/');
            const char* back = std::strrchr(path, '\\');
            const char* last = slash > back ? slash : back;
            nameOffset = last != nullptr ? static_cast<size_t>(last - path) + 1 : 0;
        }
        // The module record only points at these strings, so they have to live until
        // QDRW_add_module has returned.
        std::wstring widePath = widen(path);
        std::wstring wideName = widen(path + nameOffset);
        m.path = widePath.data();
        m.file_name = wideName.data();
        LOGIT_A(c_levelTrace, "qd5gen_Add_Module_Info: Module Path - %s, is_offload=%d\n", path, offload ? 1 : 0);
        // Keeps modules whose kind lacks bit 4 and whose module_flags have neither 0x2 nor 0x80,
        // as these are what set or clear the two flags tested here.
        if (keepForPerfScript && (flags & 0x8000) != 0 && (flags & 0x800) == 0) {
            KeptModule kept{m, widePath, wideName};
            keptModules().push_back(std::move(kept));
            KeptModule& k = keptModules().back();
            // The copied record still points at this iteration's local strings, which are about to
            // go away; it is redirected to the strings held in the kept entry.
            k.record.path = k.path.data();
            k.record.file_name = k.fileName.data();
        }
        const unsigned int code = QDRW_add_module(handle, &m);
        if (code != 0) {
            printCodeText(code);
            return code;
        }
    }
    return 0;
}

// Writes the processor-trace set-up as separate 48-byte auxiliary records, one value in each. A
// failed add is printed and the next item is still tried.
uint32_t addIptAuxInfo(QDRW_HANDLE handle, const __IPT_SETUP_INFO& setup) {
    struct Aux {
        uint32_t size;
        uint16_t one;
        uint16_t id;
        uint8_t rest[40];
    };
    static_assert(sizeof(Aux) == 48, "auxiliary record");
    // Each row gives a record id, the byte position of its value inside Aux, the value and its
    // width. Positions count from the start of the record, whose first 8 bytes are the size and
    // the two short fields, so 20 and 24 both fall inside rest.
    const struct {
        uint16_t id;
        size_t at;
        uint64_t value;
        size_t width;
    } items[] = {{1, 24, setup.word16, 8}, {2, 20, setup.word0, 4}, {4, 20, setup.word4, 4}, {3, 20, setup.word8, 4}};
    unsigned int code = 0;
    for (const auto& item : items) {
        Aux a{48, 1, item.id, {}};
        // The values are held as 64 bits; copying only 4 bytes takes the low half on a
        // little-endian machine.
        std::memcpy(reinterpret_cast<uint8_t*>(&a) + item.at, &item.value, item.width);
        code = QDRW_add_auxiliary_data(handle, &a);
        if (code != 0) {
            printCodeText(code);
        }
    }
    return code;
}

namespace {

// Prefix for the release files, so that they can be read from another root directory. An unset
// variable gives an empty prefix and hence the paths as written.
std::string sysroot() {
    const char* root = std::getenv("HX_SYSROOT");
    return root != nullptr ? root : "";
}

// Returns the first line of the first release file that opens, so the order of the list decides:
// distribution-specific names come before the general ones at the end. A file that opens but
// starts with an empty line also ends the search and gives an empty text.
std::string distribution() {
    static const char* const files[] = {"/etc/mandrake-release", "/etc/SuSE-release", "/etc/yellowdog-release",
                                        "/etc/turbolinux-release", "/etc/centos-release", "/usr/lib/fedora-release",
                                        "/etc/redhat-release", "/etc/debian_version", "/etc/slackware-version",
                                        "/etc/gentoo-release", "/etc/meego-release", "/etc/wrs-release",
                                        "/etc/lsb-release", "/etc/release"};
    for (const char* name : files) {
        std::FILE* in = pwr::openInputStream(sysroot() + name);
        if (in == nullptr) {
            LOGIT_A(c_levelTrace, "qd5gen_find_version: unable to open file %s\n", name);
            continue;
        }
        std::string line;
        for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
            line.push_back(static_cast<char>(c));
        }
        std::fclose(in);
        // Two limits apply in turn: a 300-character line is logged with 255 characters and
        // returned with 127.
        if (line.size() > 255) {
            line.resize(255);
        }
        if (line.empty()) {
            LOGIT_A(c_levelTrace, "qd5gen_find_version: first line in file %s is empty\n", name);
        } else {
            LOGIT_A(c_levelTrace, "qd5gen_find_version: got OS version \"%s\"\n", line.c_str());
        }
        if (line.size() > 127) {
            line.resize(127);
        }
        return line;
    }
    return "Unknown Linux Distribution";
}

// Returns the first IPv4 address that is not on a loopback interface, in the order the system
// lists them, or an empty string if there is none.
std::string hostAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        LOGIT_A(c_levelTrace, "qd5gen_Get_Host_Address: getifaddrs failed\n");
        return "";
    }
    std::string address;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // The address pointer is tested first because getifaddrs lists interfaces without an
        // address as null.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_LOOPBACK) == 0) {
            char text[64];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                address = text;
                break;
            }
        }
    }
    ::freeifaddrs(list);
    return address;
}

}  // namespace

// Describes the machine this code runs on: its distribution, kernel release, name and address.
// Under a hypervisor two more operating system entries are added. A failure to set the host is
// only printed; the returned code is that of the operating system list.
uint32_t populateSoftwareConfigInfo(QDRW_HANDLE handle, const char* hostName) {
    const State& s = state();
    const std::wstring distro = widen(distribution().c_str());
    utsname u{};
    ::uname(&u);
    const std::wstring release = widen(u.release);
    std::vector<QDRW_OS> os(1);
    os[0] = QDRW_OS{40, 6, 0, 0, 0, const_cast<wchar_t*>(distro.c_str()), const_cast<wchar_t*>(release.c_str())};
    // The extra entries depend on the hypervisor vendor, of which 6 and 1 are handled. Another
    // vendor is logged and the list keeps its single entry.
    if (s.hasSetup && (s.setup.bits & DRV_SETUP_VMM_MODE) != 0) {
        const uint32_t vendor = DRV_SETUP_Vmm_Vendor(&s.setup);
        if (vendor == 6) {
            os.push_back(QDRW_OS{40, 17, 0, 0, 65535, const_cast<wchar_t*>(L"QOLT"), nullptr});
            os.push_back(QDRW_OS{40, 20, 0, 0, 1, const_cast<wchar_t*>(L"Guest Linux"), nullptr});
        } else if (vendor == 1) {
            os[0].value = 2;
            os.push_back(QDRW_OS{40, 17, 0, 0, 0, const_cast<wchar_t*>(L"VMM"), nullptr});
            os.push_back(QDRW_OS{40, 18, 0, 0, 3, const_cast<wchar_t*>(L"SECVM"), nullptr});
        } else {
            LOGIT_A(c_levelTrace, "qd5gen_Add_Multi_OS_info: unknown Multi OS platform\n");
        }
    }
    std::string host;
    if (hostName != nullptr) {
        host = hostName;
    } else {
        // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a
        // long name is cut.
        char buffer[64]{};
        if (::gethostname(buffer, sizeof buffer - 1) != 0) {
            LOGIT_A(c_levelTrace, "qd5gen_Get_Hostname::gethostname(len=%d) failed. Defaulting to \"localhost\"\n", 64);
            host = "localhost";
        } else {
            host = buffer;
        }
    }
    const std::wstring wideHost = widen(host.c_str());
    const std::wstring wideAddress = widen(hostAddress().c_str());
    // The second field marks a multi-system trace. Both known vendors add exactly two entries to
    // the first, so a size of 3 identifies that case.
    QDRW_HOST record{0, os.size() == 3 ? 1u : 0u, const_cast<wchar_t*>(wideAddress.c_str()),
                     const_cast<wchar_t*>(wideHost.c_str())};
    const unsigned int hostCode = QDRW_set_host(handle, &record);
    if (hostCode != 0) {
        printCodeText(hostCode);
    }
    const unsigned int code = QDRW_set_os(handle, static_cast<unsigned int>(os.size()), os.data());
    logError(code);
    return code;
}

// Describes a remote target from the data it sent instead of asking the local system. With a null
// info the host record stays empty, and the operating system entry has empty texts and the general
// type 14.
uint32_t populateSoftwareConfigInfoTarget(QDRW_HANDLE handle, const KAP_SOFTWARE_INFO* info) {
    // The fields are fixed-size arrays that may be filled to the last byte, so the length is
    // bounded by the field and not left to a terminating zero.
    auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
    QDRW_HOST host{};
    std::wstring address, name, osName, osVersion;
    if (info != nullptr) {
        address = widen(text(info->address, sizeof info->address).c_str());
        name = widen(text(info->host_name, sizeof info->host_name).c_str());
        osName = widen(text(info->os_name, sizeof info->os_name).c_str());
        osVersion = widen(text(info->os_version, sizeof info->os_version).c_str());
        host.address = const_cast<wchar_t*>(address.c_str());
        host.host_name = const_cast<wchar_t*>(name.c_str());
    }
    const unsigned int hostCode = QDRW_set_host(handle, &host);
    if (hostCode != 0) {
        printCodeText(hostCode);
    }
    // The name comparison is exact: "QNX" selects type 16, and any other spelling or system falls
    // to 14.
    const bool qnx = info != nullptr && text(info->os_name, sizeof info->os_name) == "QNX";
    QDRW_OS os{40, qnx ? 16u : 14u, 0, 0, 0, const_cast<wchar_t*>(osName.c_str()),
               const_cast<wchar_t*>(osVersion.c_str())};
    const unsigned int code = QDRW_set_os(handle, 1, &os);
    logError(code);
    return code;
}

// The 32-byte record holds its own size as a 64-bit number, then 8 and 16 bytes from the system
// configuration head. Without that head these 24 bytes stay zero and the record is written all the
// same.
uint32_t populateApplicationInfo(QDRW_HANDLE handle) {
    uint8_t record[32]{};
    const uint64_t size = 32;
    std::memcpy(record, &size, 8);
    if (state().sysInfo != nullptr) {
        const auto* head = static_cast<const KAP_SYS_CONFIG_HEAD*>(state().sysInfo);
        std::memcpy(record + 8, &head->application32, 8);
        std::memcpy(record + 16, head->application16, 16);
    }
    const unsigned int code = QDRW_set_application(handle, record);
    logError(code);
    return code;
}

// Three fixed numbers are followed by bytes 0, 1 and 3 of versionWord; byte 2 is not used. For
// 0x05000203 the last three fields are 3, 2 and 5. The bytes are taken as signed, so 0x80 becomes
// -128.
uint32_t populateVersionInfo(QDRW_HANDLE handle, uint32_t versionWord) {
    const int16_t fields[] = {2, 1, 14, static_cast<int8_t>(versionWord & 0xFF),
                              static_cast<int8_t>((versionWord >> 8) & 0xFF),
                              static_cast<int8_t>((versionWord >> 24) & 0xFF)};
    uint8_t record[16]{};
    const uint32_t size = 16;
    std::memcpy(record, &size, 4);
    // Six 16-bit fields take 12 bytes and, behind the 4-byte size, fill the 16-byte record
    // exactly.
    std::memcpy(record + 4, fields, sizeof fields);
    const unsigned int code = QDRW_set_version_info(handle, record);
    logError(code);
    return code;
}

// Has the library read count event descriptions from the file into the given stream. The stream is
// a parameter because appendUncoreStream uses this function for its own stream too.
uint32_t populateEventsInfo(QDRW_HANDLE handle, const std::string& eventFile, uint32_t count, uint32_t stream) {
    LOGIT_A(c_levelTrace, "qd5gen_Populate_Events_Info: Calling QDRW_add_events_from_file\n");
    const std::wstring name = widen(eventFile.c_str());
    const unsigned int code = QDRW_add_events_from_file(handle, stream, name.c_str(), count);
    if (code != 0) {
        printCodeText(code);
        LOGIT_A(c_levelTrace, "qd5gen_Populate_Events_Info: Finished QDRW_add_events_from_file with error %d\n",
                static_cast<int>(code));
    }
    return code;
}

// Completes stream 0 with its branch-record set-up, user, times and flags. options must not be
// null. Only the final QDRW_set_stream_info decides the returned code; a failure to set the user
// is logged and passed over.
uint32_t populateStreamInfo(QDRW_HANDLE handle, const __OPTIONS* options, uint64_t start, uint64_t end,
                            uint32_t duration, const EVENT_CONFIG_NODE_S* eventConfig) {
    const __dlsa_sampling_params& p = options->params;
    QDRW_set_uncore_info(handle, 0, p.uncore_read_timer_ms, p.uncore_multiplexing_factor);
    uint32_t kind = 0;
    if (p.lbr_collector != nullptr) {
        static const char* const kinds[] = {"no_filter", "near_call", "near_call_ret", "near_call_jmp",
                                            "near_call_jmp_ret", "call_stack"};
        // Without a collector name the kind is 0. A known name gives its position plus 1, so
        // "no_filter" is 1 and "call_stack" is 6. An unknown name keeps the preset 1 and is
        // treated like "no_filter".
        kind = 1;
        for (uint32_t i = 0; i < 6; ++i) {
            if (std::strcmp(p.lbr_collector, kinds[i]) == 0) {
                kind = i + 1;
            }
        }
    }
    QDRW_set_lbr_info(handle, 0, kind);
    QDRW_set_lbr_filter_info(handle, 0, p.lbr_filter_value);
    // A user id without a password entry gives null, and the stream then carries no user name.
    if (const passwd* user = ::getpwuid(::getuid())) {
        const std::wstring name = widen(user->pw_name);
        QDRW_USER_INFO info{const_cast<wchar_t*>(name.c_str())};
        const unsigned int code = QDRW_set_user_info(handle, 0, &info);
        if (code != 0) {
            LOGIT_A(c_levelTrace, "qd5gen_Populate_Stream_Info: QDRW_set_user_info error ret_val=%u\n", code);
        }
    }
    std::wstring commandLine;
    // Remembered separately so that a missing command line is passed as null and stays distinct
    // from an empty one.
    const bool hasCommandLine = options->run.command_line != nullptr;
    if (hasCommandLine) {
        commandLine = widen(options->run.command_line);
    }
    const std::wstring mask = widen(p.cpu_mask);
    QDRW_STREAM_INFO info{};
    info.record_size = 128;
    info.duration = duration;
    info.kind = 1;
    info.flags32 = 1;
    // The 64-bit times are stored as two halves: 0x100000002 becomes low 2 and high 1.
    info.start_low = static_cast<uint32_t>(start);
    info.start_high = static_cast<uint32_t>(start >> 32);
    info.end_low = static_cast<uint32_t>(end);
    info.end_high = static_cast<uint32_t>(end >> 32);
    info.command_line = hasCommandLine ? const_cast<wchar_t*>(commandLine.c_str()) : nullptr;
    info.cpu_mask = const_cast<wchar_t*>(mask.c_str());
    info.name = const_cast<wchar_t*>(L"Sampling Data Stream");
    // Starts at 2 and becomes 3 when an event configuration with a set em_mode is present; all
    // ones counts as not set. The NMI bit below then adds 4, giving 6 or 7.
    uint64_t flags = 2 + (eventConfig != nullptr && eventConfig->em_mode != 0xFFFFFFFFu ? 1 : 0);
    if (state().hasSetup && (state().setup.bits & DRV_SETUP_NMI_MODE) != 0) {
        flags |= 6;
    }
    info.flags = flags;
    LOGIT_A(c_levelTrace, "qd5gen_Populate_Stream_Info: Setting Stream Info\n");
    const unsigned int code = QDRW_set_stream_info(handle, 0, &info);
    LOGIT_A(c_levelTrace, "qd5gen_Populate_Stream_Info: code=%d\n", static_cast<int>(code));
    logError(code);
    return code;
}

}  // namespace qd5gen
