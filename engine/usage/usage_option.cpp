// Option records and their help-text and JSON rendering.
#include "usage_option.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include <nlohmann/json.hpp>

#include "usage_text.h"

namespace pwr {
namespace usage {

namespace {

constexpr int c_defaultNameColumnWidth = 25;

// Name-column width by tab level; levels not listed take the default.
int nameColumnWidthFor_i(TabLevel level) {
    // A function-local static is built on first use, so the option tables that construct records
    // while the library loads find it ready. Levels 0 and 4, for example, miss the map and get 25.
    static const std::map<TabLevel, std::uint32_t> c_widths = {{1, 25}, {2, 20}, {3, 25}};
    const auto it = c_widths.find(level);
    return it == c_widths.end() ? c_defaultNameColumnWidth : static_cast<int>(it->second);
}

// A closing newline adds no extra line: "one\ntwo\n" gives two lines, and an empty text gives
// none.
std::vector<std::string> splitLines_i(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Indexed by Attribute, so the order must match the enum. The strings are also the member names in
// the usage JSON, and renaming one changes that output.
const char* const Option::c_attributeKeys[] = {
    "name", "description", "abbreviation", "normal name", "arg",
    "arg_default", "arg_units", "arg_type", "notes", "alias",
};

Option::Option(const std::string& name, const std::string& description, const std::string& abbreviation,
               const std::string& arg, const std::string& argType, const std::string& argUnits,
               const std::string& argDefault, const std::vector<std::string>& validArgs,
               const std::string& notes, const TabLevel& tabLevel, bool hasSubOptions) {
    init(name, description, abbreviation, arg, argType, argUnits, argDefault, validArgs, notes, tabLevel,
         hasSubOptions);
}

Option::Option(const std::string& name, const std::string& description, const TabLevel& tabLevel,
               bool hasSubOptions) {
    init(name, description, "", "", "", "", "", {}, "", tabLevel, hasSubOptions);
}

Option::Option(const std::string& name, const std::string& description, const TabLevel& tabLevel,
               const std::string& notes, bool hasSubOptions) {
    init(name, description, "", "", "", "", "", {}, notes, tabLevel, hasSubOptions);
}

void Option::init(const std::string& name, const std::string& description, const std::string& abbreviation,
                  const std::string& arg, const std::string& argType, const std::string& argUnits,
                  const std::string& argDefault, const std::vector<std::string>& validArgs,
                  const std::string& notes, const TabLevel& tabLevel, bool hasSubOptions) {
    m_attributes = {
        {c_attributeKeys[NAME], name},
        {c_attributeKeys[DESCRIPTION], description},
        {c_attributeKeys[ABBREVIATION], abbreviation},
        {c_attributeKeys[ARG], arg},
        {c_attributeKeys[ARG_TYPE], argType},
        {c_attributeKeys[ARG_UNITS], argUnits},
        {c_attributeKeys[ARG_DEFAULT], argDefault},
        {c_attributeKeys[NOTES], notes},
    };
    m_validArgs = validArgs;
    // Alias and normal name are computed from the name and abbreviation already in the map, so
    // these two lines must follow the assignment above.
    m_attributes[c_attributeKeys[ALIAS]] = getAlias();
    m_attributes[c_attributeKeys[NORMAL_NAME]] = getNormalizedName();
    m_tabLevel = tabLevel;
    m_hasSubOptions = hasSubOptions;
    m_nameColumnWidth = nameColumnWidthFor_i(tabLevel);
}

// The value indexes the key array unchecked, so it must be one of the enumerators. A key missing
// from the map reads as an empty string.
std::string Option::getAttribute(const Attribute& attribute) const {
    const auto it = m_attributes.find(c_attributeKeys[attribute]);
    return it == m_attributes.end() ? std::string() : it->second;
}

std::string Option::getName() const {
    const std::string name = getAttribute(NAME);
    // An option known only by its abbreviation, such as "-z", uses that as its name, also for the
    // JSON key and the sub-option lookup.
    return name.empty() ? getAttribute(ABBREVIATION) : name;
}

std::string Option::getAlias() const { return stripChars(getName(), {'-'}); }

std::string Option::getNormalizedName() const {
    std::string name = getName();
    const auto first = name.find_first_not_of('-');
    // A name that is empty or all dashes has no start position, and substr would throw on npos.
    if (first == std::string::npos) {
        return std::string();
    }
    // Only the outer dashes are cut; inner ones each become a space. "-a--b-" has its first other
    // character at 1 and its last at 4, so four characters "a--b" remain and turn into "a  b".
    name = name.substr(first, name.find_last_not_of('-') - first + 1);
    std::replace(name.begin(), name.end(), '-', ' ');
    return name;
}

std::string Option::stripChars(const std::string& text, const std::vector<char>& chars) {
    std::string result = text;
    for (const char c : chars) {
        result.erase(std::remove(result.begin(), result.end(), c), result.end());
    }
    return result;
}

std::string Option::getTabString() const { return std::string(m_tabLevel, '\t'); }

// Gives the text between abbreviation and name. Four spaces stand in for a missing abbreviation,
// as wide as "-h, ", so that long names line up. Names without a leading dash, such as features,
// get nothing.
std::string Option::getNameColumnFormat() const {
    const std::string name = getAttribute(NAME);
    if (name.empty() || name[0] != '-') {
        return std::string();
    }
    return getAttribute(ABBREVIATION).empty() ? "    " : ", ";
}

void Option::formatWhitespace(std::stringstream& out) const {
    // Level 3 writes its padding as real spaces and leaves no width pending, so the text that
    // follows starts after the name column instead of filling it.
    if (m_tabLevel == 3) {
        out << "\t\t" << std::string(static_cast<size_t>(m_nameColumnWidth), ' ');
        return;
    }
    // The width is set last because it applies only to the next insertion; the tabs would
    // otherwise use it up. Callers must therefore insert the whole field as one string. Longer
    // fields are not cut.
    out << getTabString() << std::left << std::setw(m_nameColumnWidth);
}

// Joins everything into one string so that the pending column width covers abbreviation, name and
// argument together.
std::string Option::nameField_i() const {
    std::string field = getAttribute(ABBREVIATION) + getNameColumnFormat() + getAttribute(NAME);
    const std::string arg = getAttribute(ARG);
    if (!arg.empty()) {
        field += " " + arg;
    }
    return field;
}

std::string Option::getFormattedDescription() const {
    const std::vector<std::string> lines = splitLines_i(getAttribute(DESCRIPTION));
    std::stringstream out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            out << "\t";
        } else {
            out << "\n";
            formatWhitespace(out);
            // Below level 3 this tab is what the pending width pads: at level 1 it becomes a tab
            // and 24 spaces, which fills the empty name column.
            out << "\t";
        }
        out << lines[i];
    }
    return out.str();
}

std::string Option::formatSubOption() const {
    if (!m_hasSubOptions) {
        return std::string();
    }
    // Matching by suffix lets a prefixed name such as "my-panel-srr" show the entries of
    // "panel-srr". The list is read from the shared table at each call, so valid arguments
    // appended earlier appear here.
    const std::vector<Option>* subOptions = UsageText::findSubOptionsBySuffix_i(getName());
    if (subOptions == nullptr) {
        return std::string();
    }
    std::stringstream out;
    for (const Option& sub : *subOptions) {
        out << "\n";
        sub.formatWhitespace(out);
        // Joined before insertion, since a sub-option at a level other than 3 would have a width
        // pending that only the first piece would take.
        out << ("--option " + sub.getName());
        const std::string arg = sub.getAttribute(ARG);
        if (!arg.empty()) {
            out << "=" << arg;
        }
        out << "; " << sub.getAttribute(DESCRIPTION);
        if (!sub.m_validArgs.empty()) {
            out << "\n";
            sub.formatWhitespace(out);
            out << "  Valid args: ";
            for (size_t i = 0; i < sub.m_validArgs.size(); ++i) {
                out << (i == 0 ? "" : ", ") << sub.m_validArgs[i];
            }
        }
        const std::string notes = sub.getAttribute(NOTES);
        if (!notes.empty()) {
            out << "\n";
            sub.formatWhitespace(out);
            out << ("  Note: " + notes);
        }
    }
    return out.str();
}

void Option::formatJson(nlohmann::json& parent) const {
    // Creates the member or reuses an existing one, so members under other keys survive while the
    // attributes are overwritten. A parent that is neither null nor an object makes the JSON
    // library throw.
    nlohmann::json& member = parent[getName()];
    for (const auto& [key, value] : m_attributes) {
        member[key] = value;
    }
    // Empty attributes are written above, but an empty argument list leaves its key out.
    if (!m_validArgs.empty()) {
        member["valid args"] = m_validArgs;
    }
}

std::ostream& operator<<(std::ostream& out, const Option& option) {
    // Formatting goes to a local stream, so the left alignment does not stick to the caller's
    // stream. No newline ends the block; the caller adds it.
    std::stringstream block;
    option.formatWhitespace(block);
    block << option.nameField_i();
    block << option.getFormattedDescription() << option.formatSubOption();
    return out << block.str();
}

}  // namespace usage
}  // namespace pwr
