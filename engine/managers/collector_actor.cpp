/*
 * Maps each request code to at most one collector call. The return value tells the worker whether
 * to end its loop, while `result` carries the answer; a failure sets both to 1.
 */
#include "managers/collector_actor.h"

#include "base/log.h"
#include "plugins/collector_plugin.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";

// Logs, sets `result` and returns 1, so a failing branch can return this call directly.
int failed(int& result, const char* text) {
    PW_LOG_TAG(c_tag, PW_LOG_WARNING, text);
    result = 1;
    return 1;
}

}  // namespace

int CollectorActor::action(int command, unsigned long, const void*, int& result) {
    if (m_collector == nullptr) {
        return failed(result, "WARNING: trying to act on a NULL collector?!\n");
    }
    result = 0;
    switch (command) {
    case c_start:
        if (m_collector->startCollection() != 0) {
            return failed(result, "WARNING: couldn't start a collector -- exiting!\n");
        }
        m_stopped = false;
        return 0;
    case c_stop:
        // A continuous collection stops its collectors for their last readings
        // before the collector manager stops them all: the collector stops once.
        if (m_stopped) {
            return 0;
        }
        if (m_collector->stopCollection() != 0) {
            return failed(result, "WARNING: couldn't stop a collector -- exiting!\n");
        }
        // Set only after a successful stop, so a failed one can be requested again.
        m_stopped = true;
        return 0;
    case c_poll:
        return m_collector->pollCollection() == 0 ? 0
                                                   : failed(result, "WARNING: couldn't poll a collector -- exiting!\n");
    case c_tick:
        // The tick's own answer is dropped: a failing tick does not end the loop.
        m_collector->continuousCollectionTick();
        return 0;
    default:
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: invalid command (%d) passed to collector -- ignoring!\n", command);
        return 0;
    }
}
