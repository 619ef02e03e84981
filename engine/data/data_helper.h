// Per-kind arithmetic, ordering and default text form of typed values. One
// stateless helper exists per kind; values point to it and forward to it.
#pragma once

#include <memory>

#include "data/data_type.h"

namespace pwr {

class Data;
class Formatter;

class DataHelper {
public:
    virtual ~DataHelper() = default;
    virtual int zero(Data& value) const;
    virtual int accumulate(Data& target, const Data& source) const;
    virtual int multiply(Data& value, double factor) const;
    virtual int max(Data& value) const;
    virtual int min(Data& value) const;
    virtual bool less(const Data& a, const Data& b) const = 0;
    virtual bool equal(const Data& a, const Data& b) const = 0;
    virtual const Formatter& getDefaultFormatter() const = 0;

    // The helper of a type number; numbers of 9 or more get the INT helper.
    static const DataHelper& forType(DataType type);
};

}  // namespace pwr
