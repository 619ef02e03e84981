// The operation of the constant collector: named values written in the
// configuration that a collection records as if they had been measured.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "operations/operation.h"
#include "system/message_metadata.h"

namespace pwr {

using ConstantPairs = std::vector<std::pair<std::string, std::string>>;

class CONSTANTOperation : public Operation {
public:
    CONSTANTOperation() : Operation("CONSTANT", "") {}

    // Appends (key, value); -1 for a key that is already set.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new CONSTANTOperation(*this); }

    const ConstantPairs& getPairs() const { return m_pairs; }

private:
    ConstantPairs m_pairs;
};

// The metadata record of a constant operation: its name, "CONSTANT", size 0 and its pairs.
class CONSTANTOperationMetadata : public OperationMetadata {
public:
    CONSTANTOperationMetadata(const std::string& name, const ConstantPairs& pairs);
    const ConstantPairs& getPairs() const { return m_pairs; }

private:
    ConstantPairs m_pairs;
};

}  // namespace pwr
