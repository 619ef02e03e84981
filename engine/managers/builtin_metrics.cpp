/*
 * Answers records with 0 in both plug-ins: one drops them unread, the other decodes an event word
 * and updates g_pluginEnvironment->systemStates, a map from time stamp to reset kind. Neither
 * class adds fields of its own, so the environment must be set before system records arrive;
 * without it they are ignored.
 */
#include "managers/builtin_metrics.h"

#include <iterator>

#include "environment/plugin_environment.h"

namespace {

const char* const c_voidMetricUUID = "22863bf0-4d5c-11e4-916c-0800200c9a66";
const char* const c_systemMetricUUID = "56f2a1ab-50ef-453c-9a51-a7a4fe1b0e88";

// Reset kinds as the plug-in environment keeps them.
constexpr uint32_t c_resetKindLeave = 1;
constexpr uint32_t c_resetKindEnter4 = 4;
constexpr uint32_t c_resetKindEnter5 = 5;

// Builds the word byte by byte, so neither the payload's alignment nor the host's byte order
// matters. The bytes 4, 0, 1, 0 give 0x00010004: event 4 with the cancel half set.
uint32_t readLittleEndian32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

VOIDMetric::VOIDMetric() : MetricPlugin(c_voidMetricUUID) {}

int VOIDMetric::initReports(WriterStream*, const pwr::SystemMetadata&) { return 0; }

int VOIDMetric::finalizeReports() { return 0; }

int VOIDMetric::process(const pwr::SystemMetadata&, const hx_driver_msg*) { return 0; }

SystemMetric::SystemMetric() : MetricPlugin(c_systemMetricUUID) {}

uint8_t SystemMetric::reset(ResetReason, uint64_t, const pwr::SystemMetadata&) { return 0; }

int SystemMetric::initReports(WriterStream*, const pwr::SystemMetadata&) { return 0; }

int SystemMetric::finalizeReports() { return 0; }

int SystemMetric::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    // A record too short to carry the event word is ignored.
    if (msg == nullptr || msg->payloadLength < 4 || g_pluginEnvironment == nullptr) {
        return 0;
    }
    const uint32_t word = readLittleEndian32(msg->payload());
    const uint16_t event = static_cast<uint16_t>(word & 0xFFFF);
    const bool cancel = (word >> 16) != 0;
    auto& states = g_pluginEnvironment->systemStates;
    // A copy: the packed header's fields may lie at any address.
    const uint64_t tsc = msg->tsc;
    switch (event) {
    case c_eventEnter4:
        // Assignment keeps one entry per time stamp; a later event at the same tsc replaces the
        // kind.
        states[tsc] = c_resetKindEnter4;
        break;
    case c_eventEnter5:
        states[tsc] = c_resetKindEnter5;
        break;
    case c_eventLeave2:
    case c_eventLeave4:
        if (!cancel) {
            states[tsc] = c_resetKindLeave;
        } else if (!states.empty()) {
            // The map is sorted by time stamp, so this drops the latest entry, whatever the
            // record's own tsc is. The check for an empty map is needed because std::prev of end()
            // would then be undefined.
            states.erase(std::prev(states.end()));
        }
        break;
    default:
        break;
    }
    return 0;
}
