// Base of the result-file plug-ins: they write a collection's metadata and
// records into a result file and read them back for post-processing.
#pragma once

#include <string>
#include <vector>

#include "plugins/plugin.h"

namespace pwr {
class HXBuffer;
class Metadata;
class RecordCensus;
}  // namespace pwr

class ResultFilePlugin : public Plugin {
public:
    explicit ResultFilePlugin(const std::string& uuid) : Plugin(uuid) {}

    // Reads the file at `path` into `system`, `metadata` and `buffer`; `census`, when
    // given, learns what the check of its records found (left incomplete when not known).
    virtual int read(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                     std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer, pwr::RecordCensus* census) = 0;
    // From the collectors' temp files; the default writes nothing and answers 0.
    virtual int write(const std::string& path, const pwr::SystemMetadata& system,
                      const std::vector<pwr::Metadata*>& metadata, const std::vector<std::string>& tempFiles);
    // From records held in a buffer; the default writes nothing and answers 0.
    virtual int write(const std::string& path, const pwr::SystemMetadata& system,
                      const std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer);
};
