// The report-layout settings of one summary table (title, shown or not,
// transposed, total suppressed, notes before and after), as read from the
// report-layout files and copied out to the metrics and accumulators.
#pragma once

#include <map>
#include <string>

namespace pwr {

class TableInfo {
public:
    // Inserts the pair; a key already present keeps its value (false, with a warning).
    bool setKeyValuePair(const std::string& key, const std::string& value);
    bool getConfigEntry(const std::string& key, std::string& out) const;
    bool isKeySet(const std::string& key) const;
    // The key is present with the value "YES" exactly.
    bool isConfigEntryYesOrNo(const std::string& key) const;

    bool getTableTitle(std::string& out) const;
    // False only when "TABLE" is present with a value other than "YES".
    bool isTableDisplayed() const;
    bool isTableTransposed() const;
    bool suppressTotal() const;
    bool getPreTableNote(std::string& out) const;
    bool getPostTableNote(std::string& out) const;

private:
    friend class WriterInterfaceParser;

    std::map<std::string, std::string> m_entries;
};

}  // namespace pwr
