// The hidden "json" output format: a collection's series as counter events of
// the trace-event format that trace viewers load ("<base>.json"), or numbered
// "<base>_<n>.json" files of complete events per flush in continuous mode.
#pragma once

#include "jsonwriter_plugin/json_series_writer.h"

// The process and thread (its pthread id) that write the events.
int getProcessId();
unsigned long getThreadId();

// Every event is named after its series (the metric and the entity), and has
// the series' category, the point's start in whole microseconds and the
// writing process and thread.
class JSONWriter : public JsonSeriesWriter {
public:
    JSONWriter();

protected:
    void seriesCreated_i(Series& series, const std::map<unsigned int, std::string>& declared) override;
    int writeDocument_i() override;
};
