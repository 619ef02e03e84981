// The "hxjson" output format: a collection's metrics as one JSON document of
// time series with a description of the measured system ("<base>.hxjson"),
// or numbered "<base>_<n>.hxjson" files per flush in continuous mode.
#pragma once

#include "jsonwriter_plugin/json_series_writer.h"

class HXJSONWriter : public JsonSeriesWriter {
public:
    HXJSONWriter();

protected:
    int writeDocument_i() override;
};
