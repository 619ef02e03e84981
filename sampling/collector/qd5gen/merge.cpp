// Sample merge and sideband merge: the per-CPU files of a run, each in its
// CPU's own time order, become one stream in global time order, corrected
// by each CPU's clock skew. Records are read in chunks and handed to the
// trace in large blocks. Every length read from a file is checked: a record
// whose descriptor is unknown or that the file cuts short ends that file's
// part of the merge with a warning.
#include <algorithm>
#include <cstring>
#include <memory>

#include "merge_tree.h"
#include "qd5gen_state.h"
#include "samputil.h"
#include "sysglue.h"
#include "utils/input_file.h"

using namespace qd5gen;

namespace {

// Called by SampleMerge::flush with each block that the trace has accepted; null when nobody
// listens.
MERGE_SAMPLES_CALLBACK s_samplesCallback = nullptr;

constexpr uint32_t c_invalidId = 0xFFFFFFFFu;
constexpr uint64_t c_maxIdlePasses = 5000;
// Output blocks are bounded so that many CPUs with large records do not
// need gigabytes; blocks stay large enough for few appends.
constexpr size_t c_maxBlockBytes = size_t{32} << 20;

// Records start at arbitrary byte offsets in the buffers, so values are copied out instead of
// being read through a cast pointer, which would need alignment.
uint32_t u32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t u64At(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// One CPU's input: its file and the bytes read but not yet merged.
struct CpuInput {
    File file;
    std::string name;
    std::vector<uint8_t> buffer;
    // The unmerged bytes are those from begin up to, but not including, end. Merging a record only
    // moves begin forward; refill moves the bytes themselves.
    size_t begin = 0;
    size_t end = 0;

    size_t available() const { return end - begin; }
    // The pointer is good only until the next refill, which shifts the buffer's contents.
    const uint8_t* current() const { return buffer.data() + begin; }
    // Moves what is left to the start and reads up to the chunk size.
    void refill(size_t chunk) {
        // The buffer must already be chunk bytes long. With a chunk of 200000 and 150 bytes left,
        // those 150 move to the front and up to 199850 more are read behind them, so a record
        // split across two reads becomes whole.
        const size_t left = available();
        std::memmove(buffer.data(), buffer.data() + begin, left);
        begin = 0;
        end = left;
        if (file != nullptr && left < chunk) {
            end += std::fread(buffer.data() + left, 1, chunk - left, file.get());
        }
    }
    void drop(const char* why) {
        std::fprintf(stderr, "Warning: %s: %s; %zu byte(s) of it are not merged\n", name.c_str(), why, available());
        LOGIT_A(c_levelError, "MERGE: %s: %s; %zu byte(s) dropped\n", name.c_str(), why, available());
        // With no bytes and no file, later refills add nothing, and this CPU takes no further part
        // while the others go on.
        begin = end = 0;
        file.reset();
    }
};

// Opens each selected CPU's file, retrying for up to ten tries while a
// selected file is missing; returns how many opened.
uint32_t openInputs(std::vector<CpuInput>& inputs, const uint8_t* mask, const char* seed, const char* suffixFormat) {
    // A CPU that the mask leaves out keeps an empty name, and the loops below use that to pass
    // over it. A null mask selects every CPU.
    uint32_t selected = 0;
    for (size_t cpu = 0; cpu < inputs.size(); ++cpu) {
        if (mask == nullptr || mask[cpu] != 0) {
            ++selected;
            inputs[cpu].name = format(c_nameLimit, suffixFormat, seed, static_cast<int>(cpu));
        }
    }
    // Counts over all tries, because a file opened in one try is not opened again in the next. If
    // some files are still missing after the last try, the merge goes on with those that opened.
    uint32_t opened = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        for (size_t cpu = 0; cpu < inputs.size(); ++cpu) {
            CpuInput& in = inputs[cpu];
            if (!in.name.empty() && in.file == nullptr) {
                in.file.reset(pwr::openInputStream(in.name));
                if (in.file != nullptr) {
                    // Reads go straight into the CPU's chunk buffer.
                    std::setvbuf(in.file.get(), nullptr, _IONBF, 0);
                    ++opened;
                }
            }
        }
        if (opened == selected) {
            break;
        }
        // No sleep follows the tenth try, as nothing would be tried after it.
        if (attempt < 9) {
            GKW_Sleep(1000);
        }
    }
    for (size_t cpu = 0; cpu < inputs.size(); ++cpu) {
        if (!inputs[cpu].name.empty() && inputs[cpu].file == nullptr) {
            std::fprintf(stderr, "Unable to open temp %d for reading file\n", static_cast<int>(cpu));
        }
    }
    if (opened == 0) {
        std::fprintf(stderr, "Unable to open any temp for reading file. Exiting\n");
    }
    return opened;
}

// The result is never smaller than one unit, so a record always fits an empty block. With 200-byte
// records and 10000 per CPU, 4 CPUs give 8000000 bytes, while 64 CPUs would give 128000000 and are
// held to 33554432.
size_t blockBytes(size_t cpus, size_t unit, size_t perCpuRecords) {
    const size_t wanted = cpus * unit * perCpuRecords;
    return std::max(unit, std::min(wanted, c_maxBlockBytes));
}

// Used in a fixed order: construct, let openInputs fill inputs(), then call run() once. The size
// and id tables are kept as pointers, so the caller's arrays must outlive the object.
class SampleMerge {
public:
    SampleMerge(uint32_t cpus, uint32_t largest, const int64_t* skews, const uint32_t* sizes, const uint16_t* ids,
                uint32_t descriptors, QDRW_HANDLE handle, bool sideband, uint32_t contextSwitch)
        : m_inputs(cpus), m_tree(cpus), m_largest(largest), m_chunk(size_t{largest} * 1000), m_sizes(sizes), m_ids(ids),
          m_descriptors(descriptors), m_handle(handle), m_sideband(sideband), m_contextSwitch(contextSwitch) {
        for (uint32_t cpu = 0; cpu < cpus; ++cpu) {
            // Must be set before the first insert, which adds it to the time stamp to form the
            // key: a skew of -50 turns stamp 1000 into key 950.
            m_tree.node(cpu).skew = skews != nullptr ? skews[cpu] : 0;
        }
    }

    std::vector<CpuInput>& inputs() { return m_inputs; }

    // Returns the number of records merged, or 0 when an append fails. Each CPU has at most one
    // node in the tree, standing for the record at the front of its buffer.
    uint64_t run() {
        m_block.resize(blockBytes(m_inputs.size(), m_largest, 10000));
        for (uint32_t cpu = 0; cpu < m_inputs.size(); ++cpu) {
            CpuInput& in = m_inputs[cpu];
            if (in.file == nullptr) {
                continue;
            }
            in.buffer.resize(m_chunk);
            in.refill(m_chunk);
            if (validNext(in)) {
                // The first record of a CPU is patched whatever its kind, and it enters the tree
                // whatever its kind, because there is no earlier record for it to follow.
                patch(cpu, in, true);
                m_tree.insert(cpu, timeStamp(in));
            }
        }
        int64_t current = -1;
        uint64_t idle = 0;
        for (;;) {
            // If CPU 0 holds a core record at 100, one of another kind and a core record at 300,
            // and CPU 1 holds a core record at 200, the output is 100, the other kind, 200, 300.
            // Bytes still available here form a whole record, since validNext ran at the end of
            // the previous pass.
            if (current >= 0 && m_inputs[current].available() != 0 && idOf(m_inputs[current]) != QD5GEN_RECORD_CORE) {
                // A record of another kind stays behind the record before it.
            } else if (m_tree.empty()) {
                if (!anyBytes()) {
                    break;
                }
                current = -1;
                // Bounds the passes in which the tree is empty although bytes remain, so the loop
                // cannot spin forever.
                if (++idle > c_maxIdlePasses) {
                    return 0;
                }
                continue;
            } else {
                current = m_tree.removeSmallest();
            }
            CpuInput& in = m_inputs[current];
            // The record has to be copied out before validNext looks for the next one, because a
            // refill there overwrites its place in the buffer.
            if (!emit(static_cast<uint32_t>(current), in)) {
                return 0;
            }
            if (!validNext(in)) {
                continue;
            }
            if (idOf(in) == QD5GEN_RECORD_CORE) {
                // Only core records are put back into the tree; a record of another kind is taken
                // directly by the test at the top of the loop.
                m_tree.insert(static_cast<uint32_t>(current), timeStamp(in));
            }
        }
        // Hands over the last, partly filled block. An empty one is not appended.
        if (m_used != 0 && !flush()) {
            return 0;
        }
        return m_count;
    }

private:
    // Valid only after validNext returned true, which has checked the index against the table.
    uint32_t sizeOf(const CpuInput& in) const { return m_sizes[u32At(in.current())]; }
    uint16_t idOf(const CpuInput& in) const { return m_ids != nullptr ? m_ids[u32At(in.current())] : 0; }
    // The stamp occupies bytes 40 to 47, hence the 48. A shorter record counts as stamp 0 and is
    // ordered by its CPU's skew alone.
    uint64_t timeStamp(const CpuInput& in) const { return sizeOf(in) >= 48 ? u64At(in.current() + 40) : 0; }

    // Makes sure the CPU's next record is whole in its buffer; false when
    // the CPU has no further record (its end, or bad data dropped).
    bool validNext(CpuInput& in) {
        // The first pass tries the bytes at hand, and the second tries again after a refill. A
        // record still incomplete then cannot be completed.
        for (int pass = 0; pass < 2; ++pass) {
            if (in.available() >= 4) {
                const uint32_t index = u32At(in.current());
                // A size of at least 4 covers the index word and guarantees progress; a size of at
                // most m_largest guarantees that the record fits both the chunk and the output
                // block.
                if (index >= m_descriptors || m_sizes[index] < 4 || m_sizes[index] > m_largest) {
                    in.drop("a record names an unknown sample descriptor");
                    return false;
                }
                if (in.available() >= m_sizes[index]) {
                    return true;
                }
            }
            if (pass == 0) {
                in.refill(m_chunk);
            }
        }
        if (in.available() != 0) {
            in.drop("the file ends inside a record");
        }
        return false;
    }

    void patch(uint32_t cpu, CpuInput& in, bool anyKind) {
        if (!m_sideband || (!anyKind && idOf(in) != QD5GEN_RECORD_CORE) || sizeOf(in) < 48) {
            return;
        }
        auto* record = in.buffer.data() + in.begin;
        // Only a record with both words at 0xFFFFFFFF is patched; one that already carries a value
        // in either word stays as it was read. The size check above ensures that both words lie
        // inside the record.
        if (u32At(record + 28) == c_invalidId && u32At(record + 32) == c_invalidId) {
            GKW_Patch_Sideband_Sample(cpu, record, m_contextSwitch);
        }
    }

    bool emit(uint32_t cpu, CpuInput& in) {
        patch(cpu, in, false);
        const uint32_t size = sizeOf(in);
        // The block is at least m_largest bytes long, so after a flush the record is sure to fit.
        if (m_block.size() - m_used < size && !flush()) {
            return false;
        }
        std::memcpy(m_block.data() + m_used, in.current(), size);
        m_used += size;
        in.begin += size;
        ++m_count;
        return true;
    }

    bool flush() {
        const unsigned int code = QDRW_add_data(m_handle, 0, static_cast<unsigned int>(m_used), m_block.data());
        if (code != 0) {
            printCodeText(code);
            LOGIT_A(c_levelError, "MERGE_Sample_Files: QDRW_add_data failed with %u\n", code);
            return false;
        }
        // Runs only after a successful append and before the block is reused, so the callback sees
        // just the data that the trace took, and must not keep the pointer.
        if (s_samplesCallback != nullptr) {
            s_samplesCallback(m_block.data(), m_used, 0);
        }
        m_used = 0;
        return true;
    }

    bool anyBytes() const {
        return std::any_of(m_inputs.begin(), m_inputs.end(), [](const CpuInput& in) { return in.available() != 0; });
    }

    std::vector<CpuInput> m_inputs;
    MergeTree m_tree;
    uint32_t m_largest;
    size_t m_chunk;
    const uint32_t* m_sizes;
    const uint16_t* m_ids;
    uint32_t m_descriptors;
    QDRW_HANDLE m_handle;
    bool m_sideband;
    uint32_t m_contextSwitch;
    std::vector<uint8_t> m_block;
    size_t m_used = 0;
    uint64_t m_count = 0;
};

}  // namespace

extern "C" {

void MERGE_Set_Samples_Callback(MERGE_SAMPLES_CALLBACK callback) { s_samplesCallback = callback; }

uint64_t MERGE_Sample_Files(uint32_t num_cpus, uint32_t largest_size, const char* seed, const int64_t* skews,
                            const uint32_t* record_sizes, const uint16_t* record_ids, uint32_t num_descriptors,
                            const uint8_t* cpu_mask, QDRW_HANDLE handle, uint32_t sideband,
                            uint32_t context_switch_support) {
    // skews, record_ids and cpu_mask may be null; the arguments tested here may not.
    if (handle == nullptr || seed == nullptr || record_sizes == nullptr || largest_size == 0) {
        return 0;
    }
    if (sideband != 0 && GKW_Open_Sideband_Context(num_cpus, cpu_mask, seed, context_switch_support, record_sizes,
                                                   record_ids) == 0) {
        std::fprintf(stderr, " Missing sideband files, cannot generate qd7 file\n");
        return 0;
    }
    // Closes the sideband context on every way out from here on. Being declared before merge, it
    // is destroyed after it, so the context stays open as long as the merge object exists.
    struct SidebandGuard {
        bool open;
        uint32_t cpus;
        const uint8_t* mask;
        ~SidebandGuard() {
            if (open) {
                GKW_Close_Sideband_Context(cpus, mask);
            }
        }
    } sidebandGuard{sideband != 0, num_cpus, cpu_mask};
    SampleMerge merge(num_cpus, largest_size, skews, record_sizes, record_ids, num_descriptors, handle, sideband != 0,
                      context_switch_support);
    if (openInputs(merge.inputs(), cpu_mask, seed, "%s%d.txt") == 0) {
        return 0;
    }
    uint64_t count = 0;
    try {
        count = merge.run();
    } catch (const std::bad_alloc&) {
        LOGIT_A(0x82000000u, "%s:%d Calloc failed\n", __func__, __LINE__);
        count = 0;
    }
    // Destroys the inputs and so closes their files first, since some platforms refuse to remove a
    // file that is open.
    merge.inputs().clear();
    for (uint32_t cpu = 0; cpu < num_cpus; ++cpu) {
        std::remove(format(c_nameLimit, "%s%d.txt", seed, static_cast<int>(cpu)).c_str());
    }
    return count;
}

// Returns the code of a failed QDRW_add_data, otherwise 0, and not a record count as
// MERGE_Sample_Files does. The input files are left in place.
uint32_t MERGE_Sideband_Files(uint32_t num_cpus, const char* seed, const int64_t* skews, const uint8_t* cpu_mask,
                              uint32_t stream, QDRW_HANDLE handle) {
    if (handle == nullptr || seed == nullptr) {
        return 0;
    }
    // Records here have one fixed size, so no descriptor table is needed and a chunk holds exactly
    // 100 of them.
    constexpr size_t c_record = GKW_SIDEBAND_RECORD_SIZE;
    constexpr size_t c_chunk = 100 * c_record;
    std::vector<CpuInput> inputs(num_cpus);
    if (openInputs(inputs, cpu_mask, seed, "%s%d_sideband.txt") == 0) {
        return 0;
    }
    MergeTree tree(num_cpus);
    std::vector<uint8_t> block(blockBytes(num_cpus, c_record, 10000));
    size_t used = 0;
    // Puts the CPU's next record into the tree, keyed by the stamp at byte 8. A CPU without a
    // whole record left is not inserted, and the merge ends once that holds for all of them.
    auto next = [&](uint32_t cpu) {
        CpuInput& in = inputs[cpu];
        if (in.available() < c_record) {
            in.refill(c_chunk);
        }
        if (in.available() >= c_record) {
            tree.insert(cpu, u64At(in.current() + 8));
        } else if (in.available() != 0) {
            in.drop("the file ends inside a record");
        }
    };
    for (uint32_t cpu = 0; cpu < num_cpus; ++cpu) {
        if (inputs[cpu].file != nullptr) {
            tree.node(cpu).skew = skews != nullptr ? skews[cpu] : 0;
            inputs[cpu].buffer.resize(c_chunk);
            next(cpu);
        }
    }
    while (!tree.empty()) {
        const uint32_t cpu = tree.removeSmallest();
        if (block.size() - used < c_record) {
            const unsigned int code = QDRW_add_data(handle, stream, static_cast<unsigned int>(used), block.data());
            if (code != 0) {
                return code;
            }
            used = 0;
        }
        // Copied before next is called, because next may refill the buffer and overwrite these
        // bytes.
        std::memcpy(block.data() + used, inputs[cpu].current(), c_record);
        used += c_record;
        inputs[cpu].begin += c_record;
        next(cpu);
    }
    return used != 0 ? QDRW_add_data(handle, stream, static_cast<unsigned int>(used), block.data()) : 0u;
}

}  // extern "C"
