// The integrated GPU's power states: residency of the graphics IP blocks in
// their C-states ("hw-igfx-cstate") and the GPU's frequency ("hw-igfx-pstate").
// The plug-in computes nothing itself: it routes set-up, stored metadata and
// samples to its C-state and P-state computations, owns the entity "iGPU"
// both report under, and carries a pending reset to the sample it belongs to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics_states/graphics_cstate.h"
#include "graphics_states/graphics_pstate.h"
#include "kit/pending_reset.h"
#include "plugins/metric_plugin.h"

class GraphicsState : public MetricPlugin {
public:
    GraphicsState();
    ~GraphicsState() override;

    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata& system) override;
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result makes the reports, and the entity they report under, anew.
    void beginResultRead() override;
    int finalizeReports() override;
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    GraphicsCstate* cstate() const { return m_cstate.get(); }
    GraphicsPstate* pstate() const { return m_pstate.get(); }

private:
    GraphicsCstate& cstate_i();
    GraphicsPstate& pstate_i();
    int reportError_i(int line, const char* function, int result) const;

    WriterStream* m_writerStream = nullptr;
    std::unique_ptr<GraphicsCstate> m_cstate;
    bool m_cstateReportsReady = false;
    std::unique_ptr<GraphicsPstate> m_pstate;
    bool m_pstateReportsReady = false;
    const pwr::EntityHandle* m_igpuEntity = nullptr;
    kit::PendingReset m_pendingReset;
};
