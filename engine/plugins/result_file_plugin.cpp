/*
 * Gives result-file plug-ins defaults for the optional operations: both write forms produce no
 * file and answer 0, and a read with census falls back to the plain read, whose result it passes
 * on.
 */
#include "plugins/result_file_plugin.h"

#include "resultfile/record_census.h"

int ResultFilePlugin::write(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                            const std::vector<std::string>&) {
    return 0;
}

int ResultFilePlugin::write(const std::string&, const pwr::SystemMetadata&, const std::vector<pwr::Metadata*>&,
                            pwr::HXBuffer&) {
    return 0;
}

int ResultFilePlugin::readWithCensus(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                                     std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                                     pwr::RecordCensus* census) {
    // Cleared before reading, so findings from an earlier file cannot be taken for this one's.
    if (census != nullptr) {
        *census = pwr::RecordCensus();
    }
    return read(path, version, system, metadata, buffer);
}
