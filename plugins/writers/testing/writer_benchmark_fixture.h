// What the writer benchmarks share: the engine state a writer needs outside a
// collection (plug-in environment, report layout, system metadata, a private
// scratch directory) and one synthetic collection that pushes a delta metric's
// samples through a writer stream into the writers under measurement.
#pragma once

#include <functional>
#include <string>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "system/system_metadata.h"
#include "writer/writer_stream.h"

namespace hxbench {

class QuietLogger : public pwr::Logger {
protected:
    void flush_i() override {}
};

// Sets the plug-in environment, lets `describe` complete the system metadata
// and parses a one-feature report layout; the scratch directory
// /tmp/hx_<name>_XXXXXX is removed at the end.
struct WriterBench {
    explicit WriterBench(const std::string& name, const std::function<void(pwr::SystemMetadata&)>& describe = {});
    ~WriterBench();
    WriterBench(const WriterBench&) = delete;
    WriterBench& operator=(const WriterBench&) = delete;

    std::string dir;
    QuietLogger log;
    PluginEnvironment env;
    pwr::SystemMetadata metadata;
};

// One collection: `points` points of `entities` entities of an energy delta
// metric, 200,000 ticks apart, into every writer of `registry` (opened with
// `base`); the stream is flushed, and the writers are finalised when
// `finishWriters` is set. Answers what failed (a writer that did not open or
// finish, a refused sample), or an empty text.
std::string runDeltaCollection(WriterBench& bench, WriterStream::Registry& registry, const std::string& base,
                               int entities, int points, bool finishWriters);

// The number of lines of a text file (0 when it cannot be read).
std::size_t countLines(const std::string& path);

// The whole content of a file (empty when it cannot be read).
std::string readFile(const std::string& path);

// CPU time of the calling thread, in seconds: what a writer costs, whatever
// else the shared machine runs meanwhile.
double threadCpuSeconds();

}  // namespace hxbench
