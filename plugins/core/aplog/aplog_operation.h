// The operation of the Android log collector: it asks for the log lines written
// during a collection. Its filter text is kept and names the operation's
// metadata; the collector records every line of the window whatever it says.
#pragma once

#include <string>

#include "operations/operation.h"
#include "system/message_metadata.h"

namespace pwr {

class APLOGOperation : public Operation {
public:
    explicit APLOGOperation(const std::string& filter = "");

    // FILTER: 0; any other key 1.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new APLOGOperation(*this); }

    const std::string& getFilter() const { return m_filter; }

private:
    std::string m_filter;
};

// The metadata record of an APLOG operation: named by the filter, "APLOG", size 0.
class APLOGOperationMetadata : public OperationMetadata {
public:
    explicit APLOGOperationMetadata(const std::string& filter) : OperationMetadata(filter, "APLOG", 0) {}
};

}  // namespace pwr
