// Processor topology from the CPUID instruction: one short-lived engine thread
// per online logical processor reads leaves 0, 6, 0x1A and 0x1F there and fills
// that processor's record; the records become the topology and HGS texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/hx_thread.h"

class CPUIDTopology : public pwr::HXThreadActor {
public:
#pragma pack(push, 1)
    struct LogicalProcessor {
        int32_t processor = -1;
        uint32_t x2apicId = 0;
        uint8_t topLevelType = 0xFF;
        uint32_t hybridInfo = 0xFFFFFFFF;
        uint16_t levelCounts[6] = {};
        uint8_t levelShifts[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        uint32_t levelMasks[6] = {};
        uint32_t packageMask = 0;
        int32_t hfiIndex = -1;
    };
#pragma pack(pop)

    // Fills both texts (six numbers per processor, and processor/HFI-index pairs);
    // -1 with both texts empty when CPUID cannot describe the topology.
    int buildTopologyFromCPUID(std::string& topology, std::string& hgs);

    int action(int command, unsigned long size, const void* payload, int& result) override;

    const std::vector<LogicalProcessor>& records() const { return m_records; }

private:
    int fail_i(std::string& topology, std::string& hgs);

    std::vector<LogicalProcessor> m_records;
    bool m_hybrid = false;
    bool m_pinThreads = true;
};

// The six-number topology line of one record ("processor package core type die module ").
std::string cpuidTopologyLine(const CPUIDTopology::LogicalProcessor& record);
