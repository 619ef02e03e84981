// The hidden "json" output format: a collection's series as counter events of
// the trace-event format that trace viewers load ("<base>.json"), or numbered
// "<base>_<n>.json" files of complete events per flush in continuous mode.
#pragma once

#include "jsonwriter_plugin/json_series_writer.h"

// The process and thread (its kernel thread id) that write the events.
int getProcessId();
int getThreadId();

// The document opens with metadata events naming the process and thread; every
// series is one counter track with a name of its own, and event times keep
// their fraction of a microsecond, so that close samples stay apart.
class JSONWriter : public JsonSeriesWriter {
public:
    JSONWriter();

protected:
    void seriesCreated_i(Series& series, const std::map<unsigned int, std::string>& declared) override;
    void pointAdded_i(Series& series, double startUs) override;
    int writeDocument_i() override;
};
