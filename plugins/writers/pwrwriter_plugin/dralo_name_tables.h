// Vocabularies of the `.pwr` format: names of the attribute type ids of data
// records, display colours of well-known state names, and the analyser's
// quantity types.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace dralo {

enum AttributeId : std::uint32_t {
    METRIC = 0,
    ENTITY = 1,
    FIELD = 2,
    PROCESS = 3,
    THREAD = 4,
    CALL_STACK_FRAME = 5,
    QUANTITY = 6,
    COLOR = 7,
    INFO = 8,
    INT = 9,
    UINT = 10,
    REAL = 11,
    INT_LOWER_BOUND = 12,
    INT_UPPER_BOUND = 13,
    UINT_LOWER_BOUND = 14,
    UINT_UPPER_BOUND = 15,
    REAL_LOWER_BOUND = 16,
    REAL_UPPER_BOUND = 17,
    DURATION = 18,
};

using ColorPair = std::pair<std::string, std::string>;

extern std::map<std::uint32_t, std::string>& ATTRIBUTE_NAMES;
extern std::map<std::string, ColorPair>& STATE_COLORS;

void createAttributeMap();
void createStateColorMap();
// Exact key, else the first key (in map order) whose lowercase form contains
// the lowercase name, else two colours drawn at random, new at every call.
ColorPair getColor(const std::string& stateName);
std::uint32_t getDraloQuantityType(std::int32_t quantityType);

}  // namespace dralo
