// Clock sources of the engine (nanosecond real-time clock and the processor's
// time-stamp counter) and the synchronisation points that convert readings of
// one clock into another by linear scaling.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace pwr {

class SystemMetadata;

class HXClockSource {
public:
    HXClockSource(const std::string& uuid, const std::string& name, const std::string& description);
    virtual ~HXClockSource() = default;
    virtual float getFreqMHz() = 0;
    virtual uint64_t getTime() = 0;

    const std::string& getUUID() const { return m_uuid; }
    const std::string& getName() const { return m_name; }
    const std::string& getDescription() const { return m_description; }

private:
    const std::string m_uuid;
    const std::string m_name;
    const std::string m_description;
};

// CLOCK_REALTIME in nanoseconds since the Epoch; 1000 MHz.
class HXNanoClock : public HXClockSource {
public:
    static const char* const c_uuid;
    HXNanoClock();
    float getFreqMHz() override { return 1000.0f; }
    uint64_t getTime() override;
};

// The processor's time-stamp counter; its frequency is set by the controller (0 until then).
class HXTSCClock : public HXClockSource {
public:
    static const char* const c_uuid;
    HXTSCClock();
    float getFreqMHz() override { return m_freqMHz; }
    uint64_t getTime() override;
    void setFreqMHz(float freqMHz) { m_freqMHz = freqMHz; }

private:
    float m_freqMHz = 0.0f;
};

// One synchronisation point: clock A's reading against the reference clock B's.
struct HXClockSync {
    std::string uuidA;
    std::string nameA;
    float freqMHzA = 0.0f;
    uint64_t timestampA = 0;
    std::string uuidB;
    std::string nameB;
    float freqMHzB = 0.0f;
    uint64_t timestampB = 0;
};

// Appends a new nano clock and a new TSC clock (owned by the caller).
void getHXSystemClockSources(const SystemMetadata& system, std::vector<HXClockSource*>& clocks);
void freeHXSystemClockSources(std::vector<HXClockSource*>& clocks);

// The plug-in environment's reference clock; 0 / 0.0 / "" when there is none.
uint64_t getHXATimestamp();
float getHXAFreqMHz();
const std::string& getHXAClockUUID();

// Finds the record of clock `uuid`; `out` receives each record walked (the last one when none matches).
bool wasClockSynchronized(const std::string& uuid, const std::deque<HXClockSync>& syncs, HXClockSync& out);

// Clock A's reading as clock B's. A clock A without a frequency gives clock B's synchronisation reading.
uint64_t convertTimestamp(const HXClockSync& sync, uint64_t timestampA);

uint64_t getTimevalNano();

}  // namespace pwr
