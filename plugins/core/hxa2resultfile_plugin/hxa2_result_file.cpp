/*
 * Hands each read and write of a result file on to the pwr result-file functions and returns their
 * status unchanged. Nothing is kept between calls; the constructor only registers what the plug-in
 * can handle.
 */
#include "hxa2resultfile_plugin/hxa2_result_file.h"

#include "plugins/result_file_plugin_capability.h"
#include "resultfile/result_file_io.h"

HXA2ResultFile::HXA2ResultFile() : ResultFilePlugin(c_uuid) {
    // Ties the hx2 format to version 0x20000, which is 2 << 16: the major number sits above the
    // lower 16 bits.
    addCapability(new pwr::ResultFilePluginCapability("hx2", "", c_formatVersion));
}

int HXA2ResultFile::read(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                         std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) {
    return pwr::readResultFile(path, version, system, metadata, buffer);
}

int HXA2ResultFile::readWithCensus(const std::string& path, unsigned version, pwr::SystemMetadata& system,
                                   std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                                   pwr::RecordCensus* census) {
    return pwr::readResultFile(path, version, system, metadata, buffer, census);
}

int HXA2ResultFile::write(const std::string& path, const pwr::SystemMetadata& system,
                          const std::vector<pwr::Metadata*>& metadata, const std::vector<std::string>& tempFiles) {
    return pwr::writeResultFile(path, system, metadata, tempFiles);
}

// Takes the records from a buffer in memory instead of from collectors' temp files.
int HXA2ResultFile::write(const std::string& path, const pwr::SystemMetadata& system,
                          const std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) {
    return pwr::writeResultFile(path, system, metadata, buffer);
}
