// The instance of the cumulative residency plug-in: residency counters read
// like the per-sample ones, but only summed per entity key and state over the
// whole collection and reported once at the end, scaled to TSC ticks and
// fitted into the time the collection covered. Its counter registers may step
// back without wrapping, so a backward step counts only when the field's top
// bit shows a genuine overflow.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "aggr_telem_residency/aggr_telem_res_instance.h"

class AggrTelemResCumulativeInstance : public AggrTelemResInstance {
public:
    using AggrTelemResInstance::AggrTelemResInstance;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int finalizeReports() override;
    // Device resets are not taken by the cumulative plug-in.
    uint8_t pmtDevReset(uint32_t, uint64_t, const pwr::SystemMetadata&) override { return 1; }

    // Bit (width - 1) of the field is clear now and was set before.
    static bool hasOverflowHappened(uint64_t current, uint64_t previous, uint32_t width);

private:
    std::set<std::string> m_keySet;
    std::map<std::string, std::map<std::string, uint64_t>> m_totals;
    uint64_t m_firstTsc = 0;
};
