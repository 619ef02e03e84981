// Driver configuration node: creation with the run's temporary-file seed,
// the flag setters and the CPU mask.
#include "drv_config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kap_status.h"
#include "samputil.h"

namespace {

// Holds one driver configuration node for the process and fills it step by step. DRV_CONFIG_Create
// builds the temporary-file seed, allocates a node with the seed text at its end and stores it in
// g_node. The setters then change that shared node, so a node must first be created or handed in
// with DRV_CONFIG_Set_Node. Without one they only print a message. DRV_CONFIG_Release_Resources
// frees the CPU mask and the node and ends the cycle.
DRV_CONFIG g_node = nullptr;
constexpr size_t c_maxCpuItems = 257;
constexpr unsigned int c_traceLevel = 0x12000000u;
constexpr unsigned int c_failureLevel = 0x82000000u;

// The caller passes its own line number, so the log names the place of the allocation and not this
// helper.
void callocFailed(int line) {
    LOGIT_A(c_failureLevel, "%s:%d Calloc failed\n", __FILE__, line);
    LOGIT_A(c_failureLevel, "%s:%d Encountered null pointer\n", __FILE__, line);
}

// Zeroed block with its allocation trace; null after the failure lines.
void* tracedCalloc(size_t bytes, int line) {
    void* block = std::calloc(1, bytes);
    if (block == nullptr) {
        callocFailed(line);
        return nullptr;
    }
    LOGIT_A(c_traceLevel, "%s:%d Memory allocation: %zu bytes\n", __FILE__, line, bytes);
    return block;
}

void tracedFree(void* block, int line) {
    std::free(block);
    LOGIT_A(c_traceLevel, "%s:%d Memory freed\n", __FILE__, line);
}

// Deleter for the scratch buffer: memory from calloc must go back through free, not delete.
struct TracedFree {
    void operator()(char* block) const { tracedFree(block, __LINE__); }
};

// Callers must stop on false, because setFlag and the setters use g_node without a further test.
bool ready(bool flush) {
    if (g_node != nullptr) {
        return true;
    }
    std::fputs("DRV_CONFIG node has not been initialized\n", stderr);
    if (flush) {
        std::fflush(stderr);
    }
    return false;
}

// Only the lowest bit of on counts: 1 and 3 set the flag, 0 and 2 clear it.
void setFlag(uint64_t bit, unsigned int on) {
    if (on & 1u) {
        g_node->flags |= bit;
    } else {
        g_node->flags &= ~bit;
    }
}

// Decimal number at the start of text, compared as unsigned 32 bits.
bool number(const std::string& text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

extern "C" {

DRV_CONFIG DRV_CONFIG_Create(const __RUN_OPTIONS* run_options) {
    const char* dir = run_options != nullptr ? run_options->temp_directory : "";
    // The bounded length keeps the read inside KAP_PATH_MAX bytes even if the directory has no
    // terminator, and it later limits the copy in the format.
    const size_t dirLength = strnlen(dir, KAP_PATH_MAX);
    // The fixed part needs at most 26 bytes: the slash, "lwp", up to 20 digits, the underscore and
    // the terminator.
    const size_t workBytes = dirLength + 256;
    const std::unique_ptr<char, TracedFree> work(static_cast<char*>(tracedCalloc(workBytes, __LINE__)));
    if (work == nullptr) {
        return nullptr;
    }
    const int n = std::snprintf(work.get(), workBytes, "%.*s%clwp%llu_", static_cast<int>(dirLength), dir, '/',
                                static_cast<unsigned long long>(::getpid()));
    if (n < 0 || static_cast<size_t>(n) >= workBytes) {
        LOGIT_A(c_failureLevel, "%s:%d error %d\n", __FILE__, __LINE__, n);
        return nullptr;
    }
    const size_t seedLength = static_cast<size_t>(n) + 1;
    // Rounds down to a multiple of 8, which leaves at least n + 105 bytes: n = 20 gives 128. The
    // text takes n + 1 of them, so seed_text must start no later than byte 104 of the node.
    const size_t size = (static_cast<size_t>(n) + 112) / 8 * 8;
    auto* node = static_cast<DRV_CONFIG>(tracedCalloc(size, __LINE__));
    if (node == nullptr) {
        return nullptr;
    }
    node->size = static_cast<uint32_t>(size);
    node->version = 1;
    node->seed_length = static_cast<uint32_t>(seedLength);
    // Points into the node's own block, so it is not freed separately, and a byte copy of the node
    // would still refer to the old block.
    node->seed_name = node->seed_text;
    std::memcpy(node->seed_text, work.get(), seedLength);
    // Set last, so a failed creation leaves the previous node in place.
    g_node = node;
    return node;
}

void DRV_CONFIG_Set_Number_Events(unsigned int count) {
    if (ready(true)) {
        g_node->num_events = count;
    }
}

void DRV_CONFIG_Set_Counting_Mode(unsigned int on) {
    if (ready(true)) {
        setFlag(DRV_CONFIG_FLAG_COUNTING_MODE, on);
    }
}

void DRV_CONFIG_Set_Virt_Phys_Translation(unsigned int on) {
    if (ready(true)) {
        setFlag(DRV_CONFIG_FLAG_VIRT_PHYS, on);
    }
}

void DRV_CONFIG_Set_P_State(unsigned int on) {
    if (ready(false)) {
        setFlag(DRV_CONFIG_FLAG_P_STATE, on);
        g_node->p_state_value = 0xFFFFFFFFu;
    }
}

void DRV_CONFIG_Set_Continuous_Profiling(unsigned int on) {
    if (ready(false)) {
        setFlag(DRV_CONFIG_FLAG_CONTINUOUS, on);
    }
}

void DRV_CONFIG_Set_Pstate_MSRs(unsigned int on) {
    if (ready(false)) {
        setFlag(DRV_CONFIG_FLAG_PSTATE_MSRS, on);
    }
}

void DRV_CONFIG_Enable_EBC(unsigned int on) {
    if (ready(false)) {
        setFlag(DRV_CONFIG_FLAG_EBC, on);
    }
}

void DRV_CONFIG_Enable_TBC(unsigned int on) {
    if (ready(false)) {
        setFlag(DRV_CONFIG_FLAG_TBC, on);
    }
}

void DRV_CONFIG_Set_Debug_Inject(void) {}

// Builds a new mask aside and installs it only when the whole list is valid. With 8 CPUs, "0-2,5"
// sets bytes 0, 1, 2 and 5.
unsigned int DRV_CONFIG_Set_CPU_Mask(const char* list, unsigned int cpu_count) {
    if (!ready(false)) {
        return kap::status::InvalidArgument;
    }
    auto* mask = static_cast<uint8_t*>(std::calloc(cpu_count > 0 ? cpu_count : 1, 1));
    if (mask == nullptr) {
        callocFailed(__LINE__);
        return kap::status::OutOfMemory;
    }
    if (list == nullptr) {
        std::free(mask);
        return 0;
    }
    std::vector<std::string> items;
    std::string text(list);
    size_t start = 0;
    // The start may equal the text length after a trailing comma; substr then gives an empty item,
    // which is skipped.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) {
            items.push_back(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    if (items.size() > c_maxCpuItems) {
        std::fputs("Error: At most 257 CPU list items can be given\n", stderr);
        std::free(mask);
        return kap::status::CpuOutOfRange;
    }
    for (const std::string& item : items) {
        const size_t dash = item.find('-');
        uint32_t first = 0;
        uint32_t second = 0;
        const bool haveFirst = number(item.substr(0, dash), first);
        // The second number ends at the next dash, so "1-3-7" means 1 to 3.
        const bool haveSecond = dash != std::string::npos && number(item.substr(dash + 1, item.find('-', dash + 1) - dash - 1), second);
        if (!haveFirst && !haveSecond) {
            continue;
        }
        // An open range names one CPU: "4-" and "-4" both select 4. A reversed range such as "5-2"
        // is swapped below.
        uint32_t low = haveFirst ? first : second;
        uint32_t high = haveSecond ? second : low;
        if (low > high) {
            std::swap(low, high);
        }
        // Testing high is enough since low is not larger, and it also keeps the loop counter from
        // wrapping.
        if (high >= cpu_count) {
            std::fputs("Error: At least one cpu given is greater than number of processors available\n", stderr);
            std::free(mask);
            return kap::status::CpuOutOfRange;
        }
        for (uint32_t cpu = low; cpu <= high; ++cpu) {
            mask[cpu] = 1;
        }
    }
    std::free(g_node->cpu_mask);  // an earlier mask is not kept
    g_node->cpu_mask = mask;
    return 0;
}

void DRV_CONFIG_Release_Resources(void) {
    if (g_node == nullptr) {
        return;
    }
    // The mask goes first because its pointer is stored in the node.
    if (g_node->cpu_mask != nullptr) {
        tracedFree(g_node->cpu_mask, __LINE__);
        g_node->cpu_mask = nullptr;
    }
    tracedFree(g_node, __LINE__);
    g_node = nullptr;
}

DRV_CONFIG DRV_CONFIG_Get_Node(void) { return g_node; }

// Takes the pointer without freeing the previous node. DRV_CONFIG_Release_Resources later passes
// it to free, so it must come from malloc or calloc.
void DRV_CONFIG_Set_Node(DRV_CONFIG node) { g_node = node; }

}  // extern "C"
