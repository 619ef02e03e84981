/*
 * Loads a telemetry layout file into tables keyed by name and answers from them where a counter
 * lies. The GUID constructor builds the path, checks that the file opens and calls loadXML, which
 * gathers groups, samples and sub-groups by XPath and then the bit bounds of each sample.
 * getCounterData needs a successful load and tries groups, then samples, then sub-groups. The node
 * tables hold pugixml handles into m_document, so they are valid only as long as that document
 * keeps its nodes.
 */
#include "pmt/xml_parser.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "utils/input_file.h"

namespace {

constexpr const char* c_tag = "xml-parser";
// pugixml does not resolve namespaces, so the TELEM and TELC prefixes must stand in the file
// exactly as written here.
constexpr const char* c_sampleQuery = "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample";
constexpr const char* c_groupQuery = "//TELEM:Aggregator/TELEM:SampleGroup";
constexpr const char* c_subGroupQuery = "//TELEM:Aggregator/TELEM:SampleGroup/TELC:sample/TELC:sampleSubGroup";

// The value of the element's first child node, untrimmed; empty when there is none.
std::string elementText(const pugi::xml_node& node) {
    return node.first_child().value();
}

// Both ends are needed: "31" and "0" give "31:0", while a missing end gives an empty range.
std::string bitRangeOf(const std::string& msb, const std::string& lsb) {
    if (msb.empty() || lsb.empty()) {
        return std::string();
    }
    return msb + ":" + lsb;
}

// Returns a pointer into the table, or null for an absent key, so a caller can tell absent from
// stored but empty.
const std::string* lookUp(const std::unordered_map<std::string, std::string>& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace

XMLParser::XMLParser(uint32_t guid) {
    // The engine directory may be given with or without its closing separator.
    std::string base = g_pluginEnvironment != nullptr ? g_pluginEnvironment->baseDirectory : std::string();
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    // The stream writes the GUID in lower-case hex without padding, so 0x2A gives
    // telemetry_0x2a.xml. m_path keeps the path for getXMLPath even when loading fails.
    m_path << base << "xml_configs" << "/" << "telemetry_0x" << std::hex << guid << ".xml";
    const std::string path = m_path.str();
    // This open only tells a missing file from an unusable one, so that each gets its own warning;
    // loadXML reads the file by its path again.
    const int fd = pwr::openInputFile(path);
    if (fd < 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: XML file for GUID 0x%x not found!\n", guid);
        return;
    }
    close(fd);
    if (loadXML(path) == 1) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: Metrics relying on the Platform Telemetry driver may not collect properly for PMT: 0x%x.\n",
                   guid);
    }
}

int XMLParser::loadXML(const std::string& path) {
    m_document.reset();
    std::string text;
    if (!pwr::readInputFile(path, text)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Failed to load XML %s\n", path.c_str());
        return 1;
    }
    // load_buffer parses a private copy, so the nodes do not depend on the local text after this
    // function returns.
    const pugi::xml_parse_result result =
        m_document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Failed to load XML %s\n", path.c_str());
        return 1;
    }
    const pugi::xpath_query sampleQuery(c_sampleQuery);
    const pugi::xpath_node_set samples = sampleQuery.evaluate_node_set(m_document);
    if (samples.empty()) {
        // The message goes to the warning target at fatal level, so it still shows at debug level
        // 1, where the other load warnings are silent.
        PW_LOG_TO(pwr::logTarget(pwr::PW_LOG_WARNING), pwr::PW_LOG_FATAL,
                  "WARNING: Could not read Platform Monitoring Teachnology specification XML file %s. The format is "
                  "invalid.\n",
                  path.c_str());
    } else {
        for (const pugi::xpath_node& group : pugi::xpath_query(c_groupQuery).evaluate_node_set(m_document)) {
            m_sampleGroups.emplace(group.node().attribute("name").value(), group.node());
        }
        // emplace keeps the first node of a repeated name, whereas the bit tables below are
        // assigned and keep the last. A sample name used in two groups thus gets the id of the
        // first group and the bits of the last sample.
        for (const pugi::xpath_node& sample : samples) {
            m_samples.emplace(sample.node().attribute("name").value(), sample.node());
        }
        for (const pugi::xpath_node& subGroup : pugi::xpath_query(c_subGroupQuery).evaluate_node_set(m_document)) {
            m_subGroups.emplace(elementText(subGroup.node()), subGroup.node());
        }
        for (const pugi::xpath_node& sample : samples) {
            const std::string name = sample.node().attribute("name").value();
            std::string subGroup;
            std::string lsb;
            std::string msb;
            for (const pugi::xml_node& child : sample.node().children()) {
                const std::string childName = child.name();
                if (childName == "TELC:sampleSubGroup") {
                    subGroup = elementText(child);
                } else if (childName == "TELC:lsb") {
                    lsb = elementText(child);
                } else if (childName == "TELC:msb") {
                    msb = elementText(child);
                }
            }
            m_lsbBySample[name] = lsb;
            m_msbBySample[name] = msb;
            // The inner key is the sample's own name, which getCounterData receives as the field
            // name: sub-group BW_CTR, then field WR. A sample without a sub-group is filed under
            // an empty sub-group name.
            m_lsbBySubGroup[subGroup][name] = lsb;
            m_msbBySubGroup[subGroup][name] = msb;
        }
    }
    if (m_samples.empty()) {
        return 1;
    }
    m_loaded = true;
    return 0;
}

uint64_t XMLParser::groupSampleId_i(const pugi::xml_node& group) {
    // as_uint accepts decimal and 0x-prefixed hex, and yields 0 when the attribute is absent; that
    // 0 differs from the not-found id.
    return group.attribute("sampleID").as_uint();
}

pwr::AggrTelemCounterInfo XMLParser::getCounterData(const std::string& counterName,
                                                    const std::string& fieldName) const {
    pwr::AggrTelemCounterInfo info;
    if (!m_loaded) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Could not read the counter \"%s\": XML file not loaded. \n",
                   counterName.c_str());
        return info;
    }
    // Groups come first, so a group name hides a sample of the same name. A group has an id but no
    // bit range.
    if (const auto group = m_sampleGroups.find(counterName); group != m_sampleGroups.end()) {
        info.sampleId = groupSampleId_i(group->second);
        return info;
    }
    if (const auto sample = m_samples.find(counterName); sample != m_samples.end()) {
        // The sample query fixes the parent as the SampleGroup element, which carries the id.
        info.sampleId = groupSampleId_i(sample->second.parent());
        const std::string* msb = lookUp(m_msbBySample, counterName);
        const std::string* lsb = lookUp(m_lsbBySample, counterName);
        if (msb != nullptr && lsb != nullptr) {
            info.bitRange = bitRangeOf(*msb, *lsb);
        }
        return info;
    }
    if (const auto subGroup = m_subGroups.find(counterName); subGroup != m_subGroups.end()) {
        // Two steps up: from the sub-group to its sample, then to the sample group.
        info.sampleId = groupSampleId_i(subGroup->second.parent().parent());
        if (fieldName.empty()) {
            return info;
        }
        // An unknown field leaves the range empty but keeps the sample id, so the result still
        // differs from a counter that was not found.
        const auto msbs = m_msbBySubGroup.find(counterName);
        const auto lsbs = m_lsbBySubGroup.find(counterName);
        if (msbs != m_msbBySubGroup.end() && lsbs != m_lsbBySubGroup.end()) {
            const std::string* msb = lookUp(msbs->second, fieldName);
            const std::string* lsb = lookUp(lsbs->second, fieldName);
            if (msb != nullptr && lsb != nullptr) {
                info.bitRange = bitRangeOf(*msb, *lsb);
            }
        }
        return info;
    }
    // Nothing matched: the record still holds c_notFoundSampleId.
    return info;
}
