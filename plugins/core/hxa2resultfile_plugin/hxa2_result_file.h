// The result-file plug-in of the ".hx2" format: writes a collection's metadata
// and its collectors' temp files (or a record buffer) into one result file and
// reads such a file back for post-processing.
#pragma once

#include <string>
#include <vector>

#include "plugins/result_file_plugin.h"

class HXA2ResultFile : public ResultFilePlugin {
public:
    static constexpr const char* c_uuid = "6a2e7530-4d66-11e4-916c-0800200c9a66";
    static constexpr unsigned c_formatVersion = 0x20000;  // 2.0.0

    HXA2ResultFile();

    int read(const std::string& path, unsigned version, pwr::SystemMetadata& system,
             std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) override;
    int readWithCensus(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                       std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                       pwr::RecordCensus* census) override;
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              const std::vector<std::string>& tempFiles) override;
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              pwr::HXBuffer& buffer) override;
};
