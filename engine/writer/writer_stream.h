// The stream that fans writer messages and metrics out to the active writer
// plug-ins of a run, in registry order; the writer manager creates the one
// stream of the process and stores it in the plug-in environment.
#pragma once

#include <set>
#include <string>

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
    virtual ~WriterStream() = default;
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

private:
    const Registry* m_writers = nullptr;
    std::set<pwr::TableClass> m_tableClasses;
};
