// The parsed report layouts: feature order, metric-container order per
// feature, table order per container and the settings of every table, read
// from the report-layout files with the configuration-file line format.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "hx_configfile_parser/config_file_reader.h"
#include "hx_outputconfigfile_parser/table_info.h"

namespace pwr {

// Log tag that also enables the conditional warnings of the layout parser.
inline constexpr const char* c_parserConditionalLogTag = "output-config-parser";

class WriterInterfaceParser : public ConfigFileReader {
public:
    WriterInterfaceParser() : ConfigFileReader(c_parserConditionalLogTag) {}

    // Writes the level-2 warnings on feature and metric orders that disagree.
    void finalize() const;

    // Container keys are "<T1>_<feature-switch tag>_<metric-container tag>".
    bool getTableInfo(TableInfo& out, const std::string& container, const std::string& tableName) const;
    bool getTableOrder(std::deque<std::string>& out, const std::string& container) const;
    bool getMetricOrder(std::deque<std::string>& out, const std::string& featureSwitchTag) const;
    bool getFeatureOrder(std::deque<std::string>& out) const;
    bool getAllFeaturePrefixes(std::deque<std::string>& out) const;

protected:
    int lineRule(std::vector<std::string>& tokens, std::size_t& currToken) override;

private:
    int platformRule_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int featureOrderRule_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int metricRule_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int metricOrderRule_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int tag_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int tagSub_i(const std::vector<std::string>& tokens, std::size_t& currToken);
    int value_i(const std::string& text);
    // Appends the comma-separated items of `text` to `list`; -1 for an empty item.
    static int appendList_i(std::deque<std::string>& list, const std::string& text);

    std::string m_platformName;
    std::string m_parentName;
    std::string m_platformTail;
    std::string m_prefix;
    std::string m_tag;
    std::string m_tableName;
    std::string m_tableKey;
    std::string m_prefixPath;
    std::map<std::string, std::map<std::string, TableInfo>> m_tableInfos;
    std::unordered_map<std::string, std::deque<std::string>> m_tableOrders;
    std::unordered_map<std::string, std::deque<std::string>> m_metricOrders;
    std::deque<std::string> m_featureOrder;
    std::deque<std::string> m_featurePrefixes;
};

}  // namespace pwr
