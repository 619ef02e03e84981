// One field of a telemetry counter as a feature declares it: its label, its
// bit range in the sample word, its entity and descriptor and the texts of its
// conversion attributes.
#pragma once

#include <cstdint>
#include <string>

namespace pwr {

struct CounterField {
    CounterField() = default;
    // Reports an msb below the lsb (level 1) and keeps the bits as given.
    CounterField(std::string fieldName, uint8_t fieldMsb, uint8_t fieldLsb);

    std::string name;
    uint8_t msb = 0;
    uint8_t lsb = 0;
    std::string entity;
    std::string subEntity;
    std::string descriptor;
    std::string description;
    std::string dataFormat;
    std::string scaleFactor;
    std::string divider;
};

}  // namespace pwr
