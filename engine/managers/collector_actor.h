// Drives one collector plug-in on its worker thread: turns the thread's
// request codes (start, stop, poll, continuous tick) into collector calls.
#pragma once

#include "base/hx_thread.h"

class CollectorPlugin;

class CollectorActor : public pwr::HXThreadActor {
public:
    enum Command : int { c_start = 0, c_stop = 1, c_poll = 2, c_tick = 3 };

    explicit CollectorActor(CollectorPlugin* collector) : m_collector(collector) {}

    // 1 (ending the worker's loop) when the collector is null or a start, stop
    // or poll fails; unknown codes are ignored with a warning. A stopped
    // collector is not asked to stop again: a later stop answers 0.
    int action(int command, unsigned long size, const void* payload, int& result) override;

    CollectorPlugin* getCollector() const { return m_collector; }

private:
    CollectorPlugin* m_collector;
    bool m_stopped = false;
};
