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

    // Reads the file at `path` into `system`, `metadata` and `buffer`.
    virtual int read(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                     std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) = 0;
    // From the collectors' temp files; the default writes nothing and answers 0.
    virtual int write(const std::string& path, const pwr::SystemMetadata& system,
                      const std::vector<pwr::Metadata*>& metadata, const std::vector<std::string>& tempFiles);
    // From records held in a buffer; the default writes nothing and answers 0.
    virtual int write(const std::string& path, const pwr::SystemMetadata& system,
                      const std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer);
    // As `read`; `census`, when given, also learns what the check of the records found, so
    // post-processing need not read them once more to learn it. The default reads without
    // taking one: the census stays incomplete and post-processing reads the records itself.
    virtual int readWithCensus(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                               std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                               pwr::RecordCensus* census);
};
