/*
 * Answers questions about the processor. getCpuid reads one leaf, at subleaf 0, through the source
 * that cpuidSource() hands out, while the predicates match family and model numbers against fixed
 * lists. Nothing is kept here between calls.
 */
#include "utils/processor.h"

#include <algorithm>
#include <initializer_list>

#include "utils/cpuid_source.h"

namespace pwr {

namespace {

bool oneOf(unsigned char model, std::initializer_list<unsigned char> models) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

}  // namespace

void getCpuid(unsigned int leaf, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx) {
    const auto source = cpuidSource();
    CpuidRegisters range;
    const unsigned int rangeLeaf = leaf < 0x80000000u ? 0u : 0x80000000u;
    // The leaf is checked against the highest one its own range reports: with leaf 0 giving eax 6,
    // leaf 7 is refused. A refusal or a failed query leaves the outputs as they were, so callers
    // should initialise them.
    if (!source->query(CpuidSource::c_currentCpu, rangeLeaf, 0, range) || range.eax == 0 || range.eax < leaf) {
        return;
    }
    CpuidRegisters regs;
    if (!source->query(CpuidSource::c_currentCpu, leaf, 0, regs)) {
        return;
    }
    if (eax != nullptr) *eax = regs.eax;
    if (ebx != nullptr) *ebx = regs.ebx;
    if (ecx != nullptr) *ecx = regs.ecx;
    if (edx != nullptr) *edx = regs.edx;
}

bool isQLB(unsigned char family, unsigned char model) { return family == 6 && oneOf(model, {60, 63, 69, 70}); }

bool isKX1(unsigned char family, unsigned char model, unsigned char stepping) {
    return family == 6 && model == 92 && stepping == 9;
}

// Groups overlap: model 92 at stepping 9 also satisfies isKX1. The stepping is ignored here.
bool isNimbo(unsigned char family, unsigned char model, unsigned char) {
    return family == 6 && oneOf(model, {55, 74, 76, 87, 90, 92, 93, 95, 101, 110, 119, 122, 134, 182});
}

bool isHybrid(unsigned char family, unsigned char model) {
    return family == 6 && oneOf(model, {138, 151, 154, 170, 172, 183, 186, 190, 191, 215});
}

unsigned long getPCIAddress(unsigned long bus, unsigned long device) {
    // Masking after the shift keeps the low eight bits of the device. Bus 1, device 2 gives
    // 0x10000 + 0x200 + 0x100000F0 = 0x100102F0.
    return ((bus & 0xFF) << 16) + ((device << 8) & 0xFFFF) + 0x100000F0;
}

}  // namespace pwr
