// The engine's manager of the writer plug-ins (output formats): the registry
// of their plug-ins by id and the writer stream of the current run.
#pragma once

#include <memory>

#include "managers/manager.h"
#include "writer/writer_stream.h"

class WriterManager : public Manager {
public:
    // The stream of the current run; null before writers were initialised.
    WriterStream* getWriterStream() const { return m_stream.get(); }

private:
    std::unique_ptr<WriterStream> m_stream;
};
