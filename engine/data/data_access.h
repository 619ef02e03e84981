// Raw access to a typed value's storage for its helpers and formatters, which
// apply their own flag tests. Not for use outside the data model.
#pragma once

#include <string>

#include "data/data.h"

namespace pwr {

struct DataAccess {
    static long intValue(const Data& d) { return d.m_value.i; }
    static unsigned long uintValue(const Data& d) { return d.m_value.u; }
    static double realValue(const Data& d) { return d.m_value.r; }
    static std::pair<long, long> intRange(const Data& d) { return {d.m_value.ir.first, d.m_value.ir.second}; }
    static std::pair<unsigned long, unsigned long> uintRange(const Data& d) {
        return {d.m_value.ur.first, d.m_value.ur.second};
    }
    static std::pair<double, double> realRange(const Data& d) { return {d.m_value.rr.first, d.m_value.rr.second}; }
    static unsigned long handleId(const Data& d) { return d.m_value.handleId; }
    static const std::string& stringValue(const Data& d) { return d.m_stringValue; }
    static bool setAndValid(const Data& d) { return d.m_set && d.m_valid; }
};

}  // namespace pwr
