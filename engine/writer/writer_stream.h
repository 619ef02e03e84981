// The stream that fans writer messages and metrics out to the active writer
// plug-ins of a run, in registry order; the writer manager creates the one
// stream of the process and stores it in the plug-in environment. The metrics
// made during a run are attached to its stream: a continuous period ends with
// each of them handing on the point it is still gathering, and a stream that
// goes tells its metrics, so that a metric kept past its run reaches no writer.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "writer/writer_message.h"

class WriterPlugin;

namespace pwr {
class Metric;
}

class WriterStream {
public:
    using Registry = std::set<WriterPlugin*>;

    // A stream without writers: every push is refused.
    WriterStream() = default;
    // `writers` is the writer manager's registry (not owned); `tableClasses` the union of what they accept.
    WriterStream(const Registry* writers, const std::set<pwr::TableClass>& tableClasses);
    // Detaches every metric still attached.
    virtual ~WriterStream();
    WriterStream(const WriterStream&) = delete;
    WriterStream& operator=(const WriterStream&) = delete;

    // Hands the message to every writer and clears a table's cells afterwards:
    // 0 when every writer took it, 1 when one failed, -1 without writers.
    virtual int pushMessage(pwr::WriterMessage& message);
    // 0 when every writer took the metric; 1 when one failed, for null or without writers.
    int pushMessage(const pwr::Metric* metric);
    int pushTextMessage(const std::string& text);
    int pushMessageToPlugin_i(pwr::WriterMessage& message, WriterPlugin* writer);
    bool isSupportedTableClass(pwr::TableClass tableClass) const { return m_tableClasses.count(tableClass) != 0; }
    // Finalises every writer: 1 when one failed, else 0.
    int flush();

    void attach(pwr::Metric* metric);
    void detach(pwr::Metric* metric);
    // Every attached metric hands on the point it is gathering, so the samples
    // of a continuous period reach the writers before the period's flush.
    void pushPendingPoints();

private:
    const Registry* m_writers = nullptr;
    std::vector<pwr::Metric*> m_metrics;
    std::set<pwr::TableClass> m_tableClasses;
};
