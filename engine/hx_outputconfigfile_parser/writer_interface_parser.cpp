// Grammar of the report-layout files and the answers to layout queries.
#include "hx_outputconfigfile_parser/writer_interface_parser.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "base/log.h"
#include "utils/text_utils.h"

namespace pwr {

namespace {

// Setting names a table line may carry. tagSub_i looks them up by exact spelling and refuses the
// line for any other name, so a new kind of setting has to be added here before it can be read.
const std::set<std::string> c_tableKeys = {
    "TABLE", "TITLE", "STATES", "TRANSPOSE", "PRE-TABLE-TEXT", "POST-TABLE-TEXT", "ATTRIBUTES", "SUPPRESS-TOTAL",
};

// Splits a comma-separated list into blank-stripped items; -1 for an empty item.
int splitList_i(const std::string& text, std::vector<std::string>& items) {
    std::string rest = text;
    std::string item;
    // Items found before an empty one have already been pushed when -1 is returned. The callers
    // therefore collect into a local vector and copy it to a member only on success.
    while (getNextToken(item, rest, ',', false) == 0) {
        ConfigFileReader::strip_whitespace_i(item);
        if (item.empty()) {
            return -1;
        }
        items.push_back(item);
    }
    return 0;
}

}  // namespace

// Parses one line as a platform followed by either a feature order, a metric order or a table
// setting. The strings cleared here describe the current line only and must not leak into the
// next; the maps and deques gather results over all lines and are left alone.
int WriterInterfaceParser::lineRule(std::vector<std::string>& tokens, std::size_t& currToken) {
    m_platformName.clear();
    m_parentName.clear();
    m_platformTail.clear();
    m_prefix.clear();
    m_tag.clear();
    m_tableName.clear();
    m_tableKey.clear();
    m_prefixPath.clear();

    if (call_i("platformRule", [&] { return platformRule_i(tokens, currToken); }) != 0) {
        return -1;
    }
    // platformRule_i has moved currToken past the platform, so this looks at the second token.
    // OUTPUT-ORDER is reserved by this test and cannot be used as a feature tag.
    const int result = tokens[currToken] == "OUTPUT-ORDER"
                           ? call_i("featureOrderRule", [&] { return featureOrderRule_i(tokens, currToken); })
                           : call_i("metricRule", [&] { return metricRule_i(tokens, currToken); });
    if (result != 0) {
        logCallFailure_i("platformSub");
        return -1;
    }
    return 0;
}

// Splits the platform token at '-' on a local copy, because the tokens are const and getNextToken
// consumes its input. A head "A" with the remainder "B" gives the platform name "A-B"; without a
// remainder the name is the head alone and m_platformTail stays empty.
int WriterInterfaceParser::platformRule_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    std::string token = tokens[currToken];
    const auto head = [&] {
        getNextToken(m_parentName, token, '-', true);
        if (m_parentName.empty()) {
            return -1;
        }
        m_platformName = m_parentName;
        return 0;
    };
    if (call_i("platformHead", head) != 0) {
        return -1;
    }
    if (!token.empty()) {
        const auto tail = [&] {
            m_platformTail = token;
            m_platformName += "-" + m_platformTail;
            return 0;
        };
        if (call_i("platformTail", tail) != 0) {
            return -1;
        }
    }
    ++currToken;
    // Starts the container key. metricRule_i and tag_i each append a part, so platform ALL,
    // feature F and container M grow it from "ALL" to "ALL_F" to "ALL_F_M".
    m_prefixPath = m_platformName;
    return 0;
}

// Accepts OUTPUT-ORDER, TAG, FEATURE, ORDER and then the list, with the keywords in exactly this
// order. currToken is left on the list token, not behind it.
int WriterInterfaceParser::featureOrderRule_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    ++currToken;
    for (const char* keyword : {"TAG", "FEATURE", "ORDER"}) {
        if (tokens[currToken] != keyword) {
            return -1;
        }
        ++currToken;
    }
    const auto list = [&] {
        std::vector<std::string> items;
        if (splitList_i(tokens[currToken], items) != 0) {
            return -1;
        }
        // Reached only after the whole list was split, so a bad list leaves the earlier order
        // untouched. A second order line extends the first, and repeated names are kept.
        m_featureOrder.insert(m_featureOrder.end(), items.begin(), items.end());
        return 0;
    };
    return call_i("featureOrderValue", list);
}

// Takes the feature tag and then lets the next token choose the kind of line: "TAG" starts a
// metric order, as in ALL_F_TAG_TABLE_ORDER, and anything else is the container part of a table
// setting. A container therefore cannot be called TAG.
int WriterInterfaceParser::metricRule_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    m_prefix = tokens[currToken];
    m_prefixPath += "_" + m_prefix;
    ++currToken;
    if (tokens[currToken] == "TAG") {
        return call_i("metricOrderRule", [&] { return metricOrderRule_i(tokens, currToken); });
    }
    if (call_i("tag", [&] { return tag_i(tokens, currToken); }) != 0) {
        return -1;
    }
    return call_i("tagSub", [&] { return tagSub_i(tokens, currToken); });
}

// Checks the keywords after TAG and appends the list to the feature's metric order. As in
// featureOrderRule_i, currToken ends on the list token.
int WriterInterfaceParser::metricOrderRule_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    ++currToken;
    for (const char* keyword : {"TABLE", "ORDER"}) {
        if (tokens[currToken] != keyword) {
            return -1;
        }
        ++currToken;
    }
    const auto list = [&] {
        std::vector<std::string> items;
        if (splitList_i(tokens[currToken], items) != 0) {
            return -1;
        }
        // The key is the feature tag without the platform, so lines for the same feature under two
        // platforms extend one list. The entry is created only once the list has been split
        // without error.
        std::deque<std::string>& order = m_metricOrders[m_prefix];
        order.insert(order.end(), items.begin(), items.end());
        return 0;
    };
    return call_i("metricOrderValue", list);
}

// Completes the container key. An empty token is refused because the key would otherwise end in a
// bare underscore and name no container.
int WriterInterfaceParser::tag_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    if (tokens[currToken].empty()) {
        return -1;
    }
    m_tag = tokens[currToken];
    m_prefixPath += "_" + m_tag;
    ++currToken;
    return 0;
}

// Reads table name, setting name and value in that order. The setting name is checked before
// value_i runs, so a line with an unknown one adds nothing to the maps.
int WriterInterfaceParser::tagSub_i(const std::vector<std::string>& tokens, std::size_t& currToken) {
    m_tableName = tokens[currToken++];
    m_tableKey = tokens[currToken++];
    if (c_tableKeys.count(m_tableKey) == 0) {
        return -1;
    }
    return call_i("value", [&] { return value_i(tokens[currToken]); });
}

// Stores one setting and notes the order in which containers and tables first appear. For ALL_F_M,
// a first line for table T creates the container, a line for table U only adds a table, and a
// further line for T only adds a setting. The table order thus grows once per table, however many
// settings the table has.
int WriterInterfaceParser::value_i(const std::string& text) {
    std::string value = text;
    strip_whitespace_i(value);
    const std::string& container = m_prefixPath;
    auto containerIt = m_tableInfos.find(container);
    if (containerIt == m_tableInfos.end()) {
        m_tableInfos[container][m_tableName].m_entries.emplace(m_tableKey, value);
        m_tableOrders[container].push_back(m_tableName);
        // Added once per new container, not once per feature: a feature with two containers
        // appears twice in this list.
        m_featurePrefixes.push_back(m_prefix);
        return 0;
    }
    auto tableIt = containerIt->second.find(m_tableName);
    if (tableIt == containerIt->second.end()) {
        containerIt->second[m_tableName].m_entries.emplace(m_tableKey, value);
        m_tableOrders[container].push_back(m_tableName);
        return 0;
    }
    // emplace does not overwrite, so the first value of a setting wins. A repeated one costs a
    // warning, but the line still counts as parsed.
    if (!tableIt->second.m_entries.emplace(m_tableKey, value).second) {
        PW_LOG_TAG(logTag(), PW_LOG_WARNING,
                   "WARNING: Config table info (%s) entry already present for metric table %s for metric container "
                   "%s\n",
                   m_tableKey.c_str(), m_tableName.c_str(), container.c_str());
    }
    return 0;
}

// Compares the requested feature order with the features that have a metric order, in both
// directions. With features A and B requested and metric orders for B and C, the first warning
// names A and the second names C. It has to run after the last layout line is parsed, as later
// lines could still fill either side.
void WriterInterfaceParser::finalize() const {
    if (m_featureOrder.empty() || m_featurePrefixes.empty() || !logEnabled(PW_LOG_WARNING)) {
        return;
    }
    // Works on sorted copies: binary_search below needs the order, while m_featureOrder itself has
    // to keep the order of the files.
    std::vector<std::string> features(m_featureOrder.begin(), m_featureOrder.end());
    std::sort(features.begin(), features.end());
    std::vector<std::string> ordered;
    for (const auto& entry : m_metricOrders) {
        ordered.push_back(entry.first);
    }
    // m_metricOrders is an unordered map, so without this sort the tags in the warning would come
    // out in no fixed order.
    std::sort(ordered.begin(), ordered.end());

    std::ostringstream text;
    std::vector<std::string> withoutMetricOrder;
    for (const std::string& feature : features) {
        if (m_metricOrders.count(feature) == 0) {
            withoutMetricOrder.push_back(feature);
        }
    }
    if (!withoutMetricOrder.empty()) {
        text << "\nWARNING: Output Config: Ordering requested for the following features, but corresponding metric "
                "container ordering entries (ALL_<FEATURE-SWITCH-TAG>_TAG_TABLE_ORDER) missing:\n";
        for (const std::string& feature : withoutMetricOrder) {
            text << feature << ", ";
        }
        text << "\n";
    }
    std::vector<std::string> withoutFeatureOrder;
    for (const std::string& tag : ordered) {
        if (!std::binary_search(features.begin(), features.end(), tag)) {
            withoutFeatureOrder.push_back(tag);
        }
    }
    if (!withoutFeatureOrder.empty()) {
        text << "\nWARNING: Output Config: Metric container table entries present for the following feature, but "
                "feature ordering not explicitly requested. Missing feature switch tags in "
                "'ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=<FEATURE-SWITCH-TAG>,...'. (This may be acceptable for "
                "metrics that don't need to be in specific order):\n";
        for (const std::string& tag : withoutFeatureOrder) {
            text << tag << ", ";
        }
        text << "\n\n";
    }
    // Both warnings are gathered first and written with one call; when the two sides agree nothing
    // is logged.
    if (!text.str().empty()) {
        logText(logTarget(PW_LOG_WARNING), PW_LOG_WARNING, text.str().c_str());
    }
}

// Looks up with find, so a query never creates an entry. On false, `out` keeps its former content;
// on true it receives a copy that is independent of the parser.
bool WriterInterfaceParser::getTableInfo(TableInfo& out, const std::string& container,
                                         const std::string& tableName) const {
    const auto containerIt = m_tableInfos.find(container);
    if (containerIt == m_tableInfos.end()) {
        return false;
    }
    const auto tableIt = containerIt->second.find(tableName);
    if (tableIt == containerIt->second.end()) {
        return false;
    }
    out = tableIt->second;
    return true;
}

// Answers with the tables in the order their first setting was read, replacing what `out` held. An
// unknown container gives false and leaves `out` alone.
bool WriterInterfaceParser::getTableOrder(std::deque<std::string>& out, const std::string& container) const {
    const auto it = m_tableOrders.find(container);
    if (it == m_tableOrders.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// Takes the feature tag alone, not the longer container key that getTableInfo and getTableOrder
// expect.
bool WriterInterfaceParser::getMetricOrder(std::deque<std::string>& out, const std::string& featureSwitchTag) const {
    const auto it = m_metricOrders.find(featureSwitchTag);
    if (it == m_metricOrders.end()) {
        return false;
    }
    out = it->second;
    return true;
}

// An empty order is answered with false, so a caller can tell that no ordering was requested.
bool WriterInterfaceParser::getFeatureOrder(std::deque<std::string>& out) const {
    if (m_featureOrder.empty()) {
        return false;
    }
    out = m_featureOrder;
    return true;
}

// Lists the prefixes in the order their containers were first seen, repeats included; a caller
// that needs distinct features has to remove the duplicates.
bool WriterInterfaceParser::getAllFeaturePrefixes(std::deque<std::string>& out) const {
    if (m_featurePrefixes.empty()) {
        return false;
    }
    out = m_featurePrefixes;
    return true;
}

}  // namespace pwr
