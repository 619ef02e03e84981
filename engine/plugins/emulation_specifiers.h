// What a run asks the platform discovery to pretend: emulated processor
// family.model.stepping, telemetry layout and chipset; an empty text means none.
#pragma once

#include <string>

namespace pwr {

struct EmulationSpecifiers {
    std::string fms;
    std::string pmt;
    std::string pch;
};

}  // namespace pwr
