/*
 * Turns raw readings into sample values in place. The public entry counts the call and passes the
 * value to the subclass, where a zero return means success. The difference handler keeps the
 * previous reading between calls, while the residency handler adds up ticks until a new timestamp
 * closes the interval and clears the sum.
 */
#include "generic_metric/value_handlers.h"

#include "generic_metric/generic_log.h"
#include "generic_metric/parse_node.h"

namespace generic {

std::unique_ptr<Handler> Handler::create(const std::string& name) {
    if (name == "DIFF") {
        return std::make_unique<DiffHandler>();
    }
    if (name == "INSTANCE") {
        return std::make_unique<InstanceHandler>();
    }
    errorLine("generic metric plugin CANNOT construct a handler for invalid type " + name);
    return nullptr;
}

std::unique_ptr<Handler> Handler::create(HandlerType type) {
    if (type == HANDLER_DIFF) {
        return std::make_unique<DiffHandler>();
    }
    return std::make_unique<InstanceHandler>();
}

const std::string* Handler::setting(const std::string& key) const {
    const auto found = m_settings.find(key);
    return found == m_settings.end() ? nullptr : &found->second;
}

bool Handler::handle(double& value) {
    // Counted before the dispatch because DiffHandler recognises its first reading by a count of
    // 1.
    ++m_calls;
    if (handle_i(value) == 0) {
        return true;
    }
    errorLine(std::string("Couldn't satisfy a ") + (m_type == HANDLER_DIFF ? "DIFF" : "INSTANCE") + " request for " +
              m_name + " in the generic metric plugin!");
    return false;
}

uint32_t DiffHandler::handle_i(double& value) {
    const double current = value;
    double result = 0.0;
    // The first reading has no predecessor and yields 0. COUNTER-READ is looked up only here, so
    // it must be set before the first call.
    if (getCalls() == 1) {
        const std::string* read = setting("COUNTER-READ");
        m_resetOnRead = read != nullptr && *read == "RESET-ON-READ";
    } else {
        result = current - m_previous;
        if (result < 0.0) {
            PW_LOG(2,
                   "WARNING: WARNING: data appears to have wrapped around: previous value = %.2f, current value = "
                   "%.2f; won't compute delta!\n",
                   m_previous, current);
            result = 0.0;
        }
    }
    value = result;
    // Readings 100, 140, 30, 50 give 0, 40, 0, 20: after a drop, the lower reading becomes the new
    // base. With RESET-ON-READ, m_previous stays 0, so 100, 40 gives 0, 40.
    if (!m_resetOnRead) {
        m_previous = current;
    }
    return 0;
}

uint32_t ResHandler::handle_i(double& value) {
    m_total += toBits(value);
    return 0;
}

uint64_t ResHandler::setTimestamp(uint64_t timestamp) {
    uint64_t uncovered = 0;
    // Zero stands for "no interval open yet", so the first timestamp only sets the start.
    if (m_lastTimestamp != 0) {
        const uint64_t delta = timestamp - m_lastTimestamp;
        if (delta < m_total) {
            PW_LOG(2, "WARNING: at TSC = %llu, tscDelta = %llu which is LESS than counter total = %llu\n",
                   static_cast<unsigned long long>(timestamp), static_cast<unsigned long long>(delta),
                   static_cast<unsigned long long>(m_total));
            // Clamping keeps the unsigned subtraction below from wrapping: delta 100 with total
            // 120 yields 0, with total 70 it yields 30.
            m_total = delta;
        }
        uncovered = delta - m_total;
    }
    m_lastTimestamp = timestamp;
    m_total = 0;
    return uncovered;
}

}  // namespace generic
