// Typed value carried by every sample, table cell and attribute: one kind of
// value, whether it was ever assigned and whether the last assignment held.
// Arithmetic and ordering come from per-kind helpers, text from formatters.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "data/data_handle.h"
#include "data/data_type.h"

namespace pwr {

class DataHelper;
class Formatter;
struct DataAccess;

class Data {
public:
    Data();
    explicit Data(DataType type);
    Data(const long& v);
    Data(const unsigned long& v);
    Data(const double& v);
    Data(const std::string& v);
    Data(const std::pair<long, long>& p);
    Data(const std::pair<unsigned long, unsigned long>& p);
    Data(const std::pair<double, double>& p);
    Data(long first, long second);
    Data(unsigned long first, unsigned long second);
    Data(double first, double second);
    Data(const DataHandle& h);
    Data(const Data& other);
    Data(Data&& other) noexcept;
    Data& operator=(const Data& other);
    Data& operator=(Data&& other) noexcept;
    ~Data();

    // Assignment: 0 on success, 1 (with a warning) when the kind does not fit.
    int setValue(const long& v);
    int setValue(const unsigned long& v);
    int setValue(const double& v);
    int setValue(const std::string& v);
    int setValue(const std::pair<long, long>& p);
    int setValue(const std::pair<unsigned long, unsigned long>& p);
    int setValue(const std::pair<double, double>& p);
    // Inline: metrics publish state handles sample after sample.
    int setValue(const DataHandle& h) {
        if (assignRange_i(DataType::HANDLE) != 0) {
            return 1;
        }
        m_value.handleId = h.getId();
        m_valid = true;
        return 0;
    }
    int setValue(const Data& other);
    int setCustomFormatter(const Formatter& f);

    // Reading: 0 and `out` written when the value is of the kind and set and valid.
    int toInt(long& out) const;
    int toUInt(unsigned long& out) const;
    int toReal(double& out) const;
    int toIntRange(std::pair<long, long>& out) const;
    int toUIntRange(std::pair<unsigned long, unsigned long>& out) const;
    int toRealRange(std::pair<double, double>& out) const;
    int toHandle(const DataHandle*& out) const;
    // The registry id of a set, valid handle value, without looking the handle up; false for any other value.
    bool handleId(unsigned long& out) const {
        out = m_type == DataType::HANDLE && m_set && m_valid ? m_value.handleId : 0;
        return m_type == DataType::HANDLE && m_set && m_valid;
    }
    int toString(std::string& out) const;

    DataType getType() const { return m_type; }
    bool isSet() const { return m_set; }
    bool isValid() const { return m_valid; }
    bool isNumeric() const;
    // Marks the value as not holding a valid value; type, value and formatter stay.
    void invalidate() { m_valid = false; }

    static Data convertToReal(const Data* source);
    int toFormattedString(std::string& out) const;
    const Formatter* getCustomFormatter() const { return m_customFormatter.get(); }

    int multiplyValue(double factor);
    int addValue(const Data& other);
    int initZero();
    int initMin();
    int initMax();

    bool operator==(const Data& other) const;
    bool operator!=(const Data& other) const { return !(*this == other); }
    bool operator<(const Data& other) const;
    bool operator>(const Data& other) const { return !(*this < other) && !(*this == other); }
    bool operator<=(const Data& other) const { return *this < other || *this == other; }
    bool operator>=(const Data& other) const { return !(*this < other); }

private:
    friend struct DataAccess;

    struct IntPair {
        long first;
        long second;
    };
    struct UIntPair {
        unsigned long first;
        unsigned long second;
    };
    struct RealPair {
        double first;
        double second;
    };
    union Value {
        UIntPair raw;
        long i;
        unsigned long u;
        double r;
        IntPair ir;
        UIntPair ur;
        RealPair rr;
        unsigned long handleId;
    };

    void init_i(DataType type);
    int assignScalar_i(DataType kind);
    int assignRange_i(DataType kind) {
        m_set = true;
        return m_type == kind ? 0 : refuse_i(kind);
    }
    int refuse_i(DataType kind);

    Value m_value{};
    const DataHelper* m_helper = nullptr;
    std::unique_ptr<Formatter> m_customFormatter;
    std::string m_stringValue;
    DataType m_type = DataType::NONE;
    bool m_valid = false;
    bool m_set = false;
};

}  // namespace pwr
