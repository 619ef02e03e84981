// Value handlers: what turns an element's raw value into its sample value.
// DIFF reports the change since the previous reading, INSTANCE the reading
// itself; a residency group's ResHandler collects the ticks its counted states
// report and yields the ticks of each interval that none of them covers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace generic {

enum HandlerType : int32_t {
    HANDLER_DIFF = 0,
    HANDLER_INSTANCE = 1,
    HANDLER_RESIDENCY = 2,
};

class Handler {
public:
    explicit Handler(HandlerType type) : m_type(type) {}
    virtual ~Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // "DIFF" or "INSTANCE" (exact); null after an error line for any other name.
    static std::unique_ptr<Handler> create(const std::string& name);
    // A DiffHandler for HANDLER_DIFF, an InstanceHandler for any other type.
    static std::unique_ptr<Handler> create(HandlerType type);

    void set(const std::string& key, const std::string& value) { m_settings[key] = value; }
    // Turns `value` into the sample value; false after an error line.
    bool handle(double& value);

    HandlerType getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    uint32_t getCalls() const { return m_calls; }

protected:
    virtual uint32_t handle_i(double& value) = 0;
    // The setting of `key`, null when not set.
    const std::string* setting(const std::string& key) const;

private:
    HandlerType m_type;
    std::map<std::string, std::string> m_settings;
    uint32_t m_calls = 0;
    std::string m_name;
};

class DiffHandler : public Handler {
public:
    DiffHandler() : Handler(HANDLER_DIFF) {}

protected:
    uint32_t handle_i(double& value) override;

private:
    double m_previous = 0.0;
    bool m_resetOnRead = false;
};

class InstanceHandler : public Handler {
public:
    InstanceHandler() : Handler(HANDLER_INSTANCE) {}

protected:
    uint32_t handle_i(double&) override { return 0; }
};

class ResHandler : public Handler {
public:
    ResHandler() : Handler(HANDLER_RESIDENCY) {}

    // Closes the interval at `timestamp`: its ticks not covered by the counted
    // total (0 for the first timestamp); starts a new interval with a zero total.
    uint64_t setTimestamp(uint64_t timestamp);
    // Starts the first interval at `timestamp`, keeping what was counted so far.
    void start(uint64_t timestamp) { m_lastTimestamp = timestamp; }

protected:
    uint32_t handle_i(double& value) override;

private:
    uint64_t m_lastTimestamp = 0;
    uint64_t m_total = 0;
};

}  // namespace generic
