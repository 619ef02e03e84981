// The engine's manager of the writer plug-ins: turns output-format names into
// active writers, owns the writer stream of a run, sends the report headers,
// flushes and finalises the writers, and lists the valid output formats.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "managers/manager.h"

class WriterPlugin;
class WriterStream;
namespace pwr {
class WriterPluginCapability;
}

class WriterManager : public Manager {
public:
    WriterManager();
    ~WriterManager() override;

    // 0 every requested writer initialised, -1 one failed (the others stay
    // active), 1 no writer active or the output directory could not be made.
    int init(pwr::SystemMetadata& system, const std::vector<std::string>& formats, const std::string& outputBase,
             bool continuous);
    void getUnsupportedOutputFormats(const pwr::SystemMetadata& system, const std::vector<std::string>& names,
                                     std::set<std::string>& out) const;
    pwr::WriterPluginCapability* getCapabilityFor_i(const std::string& name, const pwr::SystemMetadata& system) const;
    WriterStream* getWriterStream() const { return m_stream.get(); }
    void pushQueuedTextMessages();
    // Flushes every active writer, telling each first when the flush is the
    // collection's last; true when each answered nonzero (flushed).
    bool flushContinuousResults(const pwr::SystemMetadata& system, bool lastPeriod);
    // 1 when a writer failed to finalise, else 0.
    int fini();

    void unregisterPlugin(Plugin* plugin) override;
    void setCommandlineParams(const std::map<std::string, std::string>& parameters) const override;
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& name, bool showHidden, nlohmann::json* json) const override;

    const std::set<WriterPlugin*>& getActiveWriters() const { return m_activeWriters; }

private:
    // Takes the current stream out of the plug-in environment and the identity registry.
    void detachStream_i() const;

    std::unique_ptr<WriterStream> m_stream;
    std::set<WriterPlugin*> m_activeWriters;
};
