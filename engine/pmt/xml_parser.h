// Counter definitions of one telemetry-endpoint layout, read from the layout's
// XML file "<base>/xml_configs/telemetry_0x<guid>.xml": where each counter (and
// each field of it) lies in the endpoint's sample words.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <unordered_map>

#include "pmt/aggr_telem_counter_info.h"

class XMLParser {
public:
    XMLParser() = default;
    explicit XMLParser(uint32_t guid);
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // 0 when the file was loaded and holds samples, 1 otherwise.
    int loadXML(const std::string& path);
    bool isXMLLoaded() const { return m_loaded; }
    std::string getXMLPath() const { return m_path.str(); }

    // Sample id and bit range of a counter (or of a field of a sub-group);
    // the not-found record when the file does not define it.
    pwr::AggrTelemCounterInfo getCounterData(const std::string& counterName, const std::string& fieldName) const;

private:
    using BitTable = std::unordered_map<std::string, std::string>;

    static uint64_t groupSampleId_i(const pugi::xml_node& group);

    pugi::xml_document m_document;
    std::ostringstream m_path;
    bool m_loaded = false;
    std::unordered_map<std::string, pugi::xml_node> m_sampleGroups;
    std::unordered_map<std::string, pugi::xml_node> m_samples;
    std::unordered_map<std::string, pugi::xml_node> m_subGroups;
    BitTable m_lsbBySample;
    BitTable m_msbBySample;
    std::unordered_map<std::string, BitTable> m_lsbBySubGroup;
    std::unordered_map<std::string, BitTable> m_msbBySubGroup;
};
