/*
 * Stores a counter field's label and bit bounds and logs an error when msb is below lsb; equal
 * bounds, a one-bit field, pass silently.
 */
#include "pmt/counter_field.h"

#include <utility>

#include "base/log.h"

namespace pwr {

CounterField::CounterField(std::string fieldName, uint8_t fieldMsb, uint8_t fieldLsb)
    : name(std::move(fieldName)), msb(fieldMsb), lsb(fieldLsb) {
    if (msb < lsb) {
        PW_LOG(PW_LOG_ERROR, "ERROR: MSB:%hu is less than LSB:%hu for %s\n", static_cast<unsigned short>(msb),
               static_cast<unsigned short>(lsb), name.c_str());
    }
}

}  // namespace pwr
