// Per-table report-layout settings.
#include "hx_outputconfigfile_parser/table_info.h"

#include "base/log.h"
#include "hx_outputconfigfile_parser/writer_interface_parser.h"

namespace pwr {

// emplace does not overwrite, so the first value wins: TITLE=first followed by TITLE=second keeps
// "first" and returns false.
bool TableInfo::setKeyValuePair(const std::string& key, const std::string& value) {
    if (!m_entries.emplace(key, value).second) {
        PW_LOG_TAG(c_parserConditionalLogTag, PW_LOG_WARNING,
                   "WARNING: Config table info (%s) entry already present for metric table\n", key.c_str());
        return false;
    }
    return true;
}

// Writes to out on a hit only, so a caller can preset a default. A key stored with an empty value
// is a hit and yields "".
bool TableInfo::getConfigEntry(const std::string& key, std::string& out) const {
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool TableInfo::isKeySet(const std::string& key) const { return m_entries.count(key) != 0; }

// The comparison is case-sensitive: "yes" and "TRUE" count as no, just like an absent key.
bool TableInfo::isConfigEntryYesOrNo(const std::string& key) const {
    const auto it = m_entries.find(key);
    return it != m_entries.end() && it->second == "YES";
}

bool TableInfo::getTableTitle(std::string& out) const { return getConfigEntry("TITLE", out); }

// Tables are shown by default, unlike the other switches: an absent key gives true, "NO" or "yes"
// gives false.
bool TableInfo::isTableDisplayed() const { return !isKeySet("TABLE") || isConfigEntryYesOrNo("TABLE"); }

bool TableInfo::isTableTransposed() const { return isConfigEntryYesOrNo("TRANSPOSE"); }

bool TableInfo::suppressTotal() const { return isConfigEntryYesOrNo("SUPPRESS-TOTAL"); }

bool TableInfo::getPreTableNote(std::string& out) const { return getConfigEntry("PRE-TABLE-TEXT", out); }

bool TableInfo::getPostTableNote(std::string& out) const { return getConfigEntry("POST-TABLE-TEXT", out); }

}  // namespace pwr
