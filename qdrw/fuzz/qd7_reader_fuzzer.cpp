// Fuzz target: scanning arbitrary bytes as a .qd7 file and materialising
// every record it accepts must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "qd7_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd7::MemorySource source(data, size);
    qd7::TraceIndex index;
    std::string reason;
    // Rejected input is a normal end of the run; the walk below relies on an index that scan() has
    // accepted.
    if (!qd7::scan(source, index, reason)) {
        return 0;
    }
    // One arena serves every record of the run; a deque that grows at its ends leaves earlier
    // buffers in place.
    std::deque<std::vector<uint8_t>> arena;
    for (const qd7::GlobalItem& g : index.globals) {
        for (const qd7::Decoded& r : g.records) {
            qd7::materialise(r, arena);
        }
    }
    for (const qd7::StreamIndex& s : index.streams) {
        if (s.info) {
            qd7::materialise(*s.info, arena);
        }
        for (const qd7::Decoded& d : s.descriptors) {
            qd7::materialise(d, arena);
        }
        std::vector<uint8_t> buffer;
        for (const qd7::Extent& e : s.data) {
            // Sized before the read so that the destination holds the whole extent.
            buffer.resize(static_cast<size_t>(e.length));
            source.read(e.offset, buffer.data(), buffer.size());
        }
        (void)s.recordSize();
    }
    return 0;
}
