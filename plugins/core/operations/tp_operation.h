// A tracepoint operation: the operation's name is the tracepoint's name, and
// the kernel-driver collector maps it to the driver collector that serves it.
#pragma once

#include <string>

#include "operations/hw_operation.h"

class TPOperation : public HWOperation {
public:
    explicit TPOperation(const std::string& name);
    TPOperation(const TPOperation&) = default;

    pwr::Operation* clone() const override { return new TPOperation(*this); }
    // The driver collector of the operation's tracepoint name; false for names it does not serve.
    bool getCollectorIDForName(std::string& name) const;
};
