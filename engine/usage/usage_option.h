// One entry of the engine's usage text and usage JSON: a record of named text
// attributes, valid arguments, an indentation level and a sub-option flag.
// The option tables are built from these records; the plug-in managers make
// their own for the entries they list.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pwr {
namespace usage {

using TabLevel = std::uint32_t;

class UsageText;

class Option {
public:
    enum Attribute {
        NAME = 0,
        DESCRIPTION,
        ABBREVIATION,
        NORMAL_NAME,
        ARG,
        ARG_DEFAULT,
        ARG_UNITS,
        ARG_TYPE,
        NOTES,
        ALIAS,
    };

    Option(const std::string& name, const std::string& description, const std::string& abbreviation,
           const std::string& arg, const std::string& argType, const std::string& argUnits,
           const std::string& argDefault, const std::vector<std::string>& validArgs,
           const std::string& notes, const TabLevel& tabLevel, bool hasSubOptions);
    Option(const std::string& name, const std::string& description, const TabLevel& tabLevel,
           bool hasSubOptions);
    Option(const std::string& name, const std::string& description, const TabLevel& tabLevel,
           const std::string& notes, bool hasSubOptions);
    Option(const Option&) = default;
    Option& operator=(const Option&) = default;
    ~Option() = default;

    std::string getAttribute(const Attribute& attribute) const;
    std::string getName() const;
    std::string getAlias() const;
    std::string getNormalizedName() const;
    static std::string stripChars(const std::string& text, const std::vector<char>& chars);

    const std::vector<std::string>& getValidArgs() const { return m_validArgs; }
    TabLevel getTabLevel() const { return m_tabLevel; }
    bool hasSubOptions() const { return m_hasSubOptions; }
    int getNameColumnWidth() const { return m_nameColumnWidth; }

    // Help-text layout.
    std::string getTabString() const;
    std::string getNameColumnFormat() const;
    void formatWhitespace(std::stringstream& out) const;
    std::string getFormattedDescription() const;
    std::string formatSubOption() const;

    // Adds or completes this option's object under `parent`, keyed by getName().
    void formatJson(nlohmann::json& parent) const;

    static const char* const c_attributeKeys[];

private:
    friend class UsageText;
    friend std::ostream& operator<<(std::ostream& out, const Option& option);

    void init(const std::string& name, const std::string& description, const std::string& abbreviation,
              const std::string& arg, const std::string& argType, const std::string& argUnits,
              const std::string& argDefault, const std::vector<std::string>& validArgs,
              const std::string& notes, const TabLevel& tabLevel, bool hasSubOptions);
    std::string nameField_i() const;

    std::map<std::string, std::string> m_attributes;
    std::vector<std::string> m_validArgs;
    TabLevel m_tabLevel = 1;
    bool m_hasSubOptions = false;
    int m_nameColumnWidth = 25;
};

std::ostream& operator<<(std::ostream& out, const Option& option);

}  // namespace usage
}  // namespace pwr
