// Enumerations of the identity model: kinds of quantities, descriptions,
// handles and attributes.
#pragma once

#include <cstdint>

namespace pwr {

// Quantity::create() refuses types up to QUANTITY_TEMPERATURE, so renumbering that one would
// change which types a caller may create.
enum QuantityType : std::int32_t {
    QUANTITY_DUMMY = 0,
    QUANTITY_TIME = 1,
    QUANTITY_FREQUENCY = 2,
    QUANTITY_DATA = 3,
    QUANTITY_BANDWIDTH = 4,
    QUANTITY_POWER = 5,
    QUANTITY_ENERGY = 6,
    QUANTITY_TEMPERATURE = 7,
    QUANTITY_VOLTAGE = 10,
    QUANTITY_CURRENT = 11,
    QUANTITY_OPERATIONS = 12,
    QUANTITY_THROUGHPUT = 13,
};

enum DescriptionType : std::int32_t {
    DESCRIPTION_PLAIN = 0,
    DESCRIPTION_STATE = 1,
    DESCRIPTION_EVENT = 2,
    DESCRIPTION_FIELD = 3,
    DESCRIPTION_DATA_DESCRIPTOR = 5,
};

// Passed to the DataHandle constructor by the concrete class, as Process does with HANDLE_PROCESS.
// The numbers are written out, so a new enumerator doesn't shift the others.
enum DataHandleType : std::int32_t {
    HANDLE_ATTRIBUTE = 0,
    HANDLE_FIELD = 1,
    HANDLE_STATE = 2,
    HANDLE_PROCESS = 3,
    HANDLE_THREAD = 4,
    HANDLE_NAME_VALUE_PAIR = 5,
    HANDLE_EVENT = 6,
    HANDLE_ENTITY = 7,
    HANDLE_DATA_DESCRIPTOR = 9,
};

// 5 is left out: a lookup with it finds no predefined attribute.
enum AttributeType : std::uint8_t {
    ATTRIBUTE_FREQUENCY = 1,
    ATTRIBUTE_IRQ = 2,
    ATTRIBUTE_PROCESS = 3,
    ATTRIBUTE_THREAD = 4,
    ATTRIBUTE_SOURCE = 6,
    ATTRIBUTE_TARGET = 7,
};

}  // namespace pwr
