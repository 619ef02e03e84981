// The engine's option tables and their rendering as help sections and as the
// usage JSON. Built when the library is loaded; only the valid arguments of
// two sub-options are extended afterwards.
#include "usage_text.h"

#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace pwr {
namespace usage {

namespace {

// The level also selects the name-column width and the padding style in Option, so changing it
// moves the text as well as the indentation.
constexpr TabLevel c_sectionLevel = 1;
constexpr TabLevel c_subOptionLevel = 3;

// The description comes last here but second in the constructor. The parameters are all strings,
// so a swapped pair still compiles and shows up only in the output. Section options carry no valid
// arguments, notes or sub-options.
Option sectionOption(const std::string& name, const std::string& abbreviation, const std::string& arg,
                     const std::string& argType, const std::string& argUnits, const std::string& argDefault,
                     const std::string& description) {
    return Option(name, description, abbreviation, arg, argType, argUnits, argDefault, {}, "", c_sectionLevel,
                  false);
}

// Sub-options have no abbreviation and are named without dashes, because the rendering puts
// "--option " in front: "--option gbe-int=<interval>". The false flag ends the nesting at this
// level.
Option subOption(const std::string& name, const std::string& arg, const std::string& argType,
                 const std::string& argUnits, const std::string& argDefault,
                 const std::vector<std::string>& validArgs, const std::string& notes,
                 const std::string& description) {
    return Option(name, description, "", arg, argType, argUnits, argDefault, validArgs, notes, c_subOptionLevel,
                  false);
}

// The order within a vector is the order of the help text. These tables are constructed while the
// library loads, in the order they are defined in this file.
const std::vector<Option> s_generalOptions = {
    sectionOption("--help", "-h", "", "", "", "", "Display text describing options and usage"),
    sectionOption("--version", "-v", "", "", "", "", "Display tool version info"),
    sectionOption("--log", "-l", "<filename>", "filename", "", "", "Save console output to the specified file"),
    sectionOption("--print-fms", "", "", "", "", "", "Display CPU ID as Family.Model.Stepping"),
};

// Names must be unique within a section, because they become the JSON keys under its title.
// "--output" may appear in the collection section too, as that has its own title.
const std::vector<Option> s_postProcessingOptions = {
    sectionOption("--input", "-i", "<collection-name>", "filename", "", "",
                  "Specify the collection name (with full path) of an existing collection to generate reports"),
    sectionOption("--output", "-o", "<collection-name>", "filename", "", "",
                  "Specify output collection name [default \"HalvorixOutput\"]"),
    sectionOption("--result-slice-range", "",
                  "<Range start time in milliseconds>,<Range stop time in milliseconds>", "time", "milliseconds",
                  "", "Specify the slice range relative to collection start"),
    sectionOption("--result", "-r", "<format>", "file format", "", "sum",
                  "Specify output file format from list below"),
};

// A default value stands twice, once as an attribute for the JSON and once in the description for
// the help text, which does not print the attribute. Change both together, as with the 100 ms of
// "--interval". A newline in a description starts a continuation line under the same column.
const std::vector<Option> s_collectionOptions = {
    sectionOption("--feature", "-f", "<feature>", "", "", "",
                  "Specify data to collect using Individual Feature or Feature Group name listed below"),
    sectionOption("--no-post-processing", "", "", "", "", "",
                  "Do not automatically summarize data and do not generate any reports at the end of collection.\n"
                  "Use options --input and --result to generate reports from the intermediate files at a later "
                  "time."),
    sectionOption("--max-detail", "-m", "", "", "", "", "Collect over-time data for every feature specified"),
    sectionOption("--interval", "-n", "<milliseconds>", "time", "milliseconds", "100",
                  "Change minimum time between collection points [default 100 ms]"),
    sectionOption("--output", "-o", "<filename>", "filename", "", "HalvorixOutput",
                  "Specify output file name prefix [default \"HalvorixOutput\"]"),
    sectionOption("--startdelay", "-s", "<seconds>", "time", "seconds", "",
                  "Time to wait before starting collection"),
    sectionOption("--time", "-t", "<seconds>", "time", "seconds", "",
                  "Collection duration (if omitted will collect until Ctrl-C entered)"),
    sectionOption("--auto-connected-standby", "-z", "", "", "", "",
                  "Automatically enter Connected Standby for the duration of the collection"),
    sectionOption("--program-delay", "", "<seconds>", "time", "seconds", "",
                  "Time to wait before starting a program specified by \"-p\" option"),
    sectionOption("--polling", "", "", "", "", "",
                  "Collect data at timed intervals rather than context switch points"),
    sectionOption("--program", "-p", "<executable>", "executable", "", "",
                  "Specify executable to be started prior to collection, all characters following executable "
                  "name are given it as arguments"),
};

// A plain pointer to a literal needs no constructor at load time. Help text prints it on a line of
// its own after "Note: ".
const char* const c_lowPowerNote = "interval values < default may reduce entry to low power states.";

// Returns a new record for each of the five features that use it, so their table entries share no
// state.
Option pchIntervalSubOption() {
    return subOption("pch-int", "<interval>", "time", "milliseconds", "5000", {}, c_lowPowerNote,
                     "Wait time (milliseconds) between collecting PCH activity counters. [default 5000]");
}

}  // namespace

// Holds copies of the vectors above and must stay below them, since they have to be constructed
// first. The keys serve as help headings, as lookup titles and as JSON member names.
const std::map<std::string, std::vector<Option>> UsageText::s_usageConstants = {
    {"General Options", s_generalOptions},
    {"Post-processing Options", s_postProcessingOptions},
    {"Collection Options", s_collectionOptions},
};

// Not const, because valid arguments are appended to it at run time. Those go to the first
// sub-option of a feature, so "lat-limit-ip" and "tcss-ip" must stay first in their lists.
std::map<std::string, std::vector<Option>> UsageText::s_IndividualFeatureOptions = {
    {"pcie-lpm",
     {subOption("gbe-int", "<interval>", "time", "milliseconds", "1000", {}, c_lowPowerNote,
                "Wait time (milliseconds) between collecting GbE counters. [default 1000]")}},
    {"pch-ip-active", {pchIntervalSubOption()}},
    {"soc-pch-ip-active", {pchIntervalSubOption()}},
    {"ioe-pch-ip-active", {pchIntervalSubOption()}},
    {"ext-pch-ip-active", {pchIntervalSubOption()}},
    {"pcd-ip-active", {pchIntervalSubOption()}},
    {"pch-ip-lat-limit",
     {subOption("lat-limit-ip", "<arg, arg, arg>", "IP", "", "", {"SPA", "SPB", "SPC"}, "",
                "Specify three PCH IPs to monitor [default SPA, SPB, SPC]")}},
    {"acpi-dstate",
     {subOption("no-device-filter", "", "", "", "", {}, "", "Display all devices (turn off filtering)")}},
    {"tcss-pm-dbg",
     {subOption("tcss-ip", "<arg, arg, arg>", "IP", "", "", {"PCIE0", "PCIE1", "DXL0"}, "",
                "Specify three IPs to monitor [default PCIE0, PCIE1, DXL0]")}},
    {"tcss-state-res",
     {subOption("disable-iom-wakeup", "", "", "", "", {}, "",
                "Do not wakeup IOM sideband while reading tcss-counters (ignored on platforms without IOM "
                "wakeup).")}},
    {"panel-srr",
     {subOption("display-wakelock", "", "", "", "", {}, "",
                "Acquire a display wakelock to ensure PSR residency is correct during idle states. NOTE: DC6 "
                "cannot be entered if this option is used.")}},
    {"os-cpu-cstate",
     {subOption("wakeup-analysis", "", "", "", "", {},
                "significantly increases trace volume and collection overhead.",
                "Additionally collect OS wakeup and idle analysis (produces <result>_WakeupAnalysis.csv and the "
                "per-level 'Wakeups (OS)' tables)")}},
};

const std::map<std::string, std::vector<std::string>> UsageText::s_ltrDevices = {};

// "DEFAULT" is matched like any other key and is no fallback: an unknown platform name adds
// nothing. A platform row is appended to the three IPs already in the table, so those appear twice
// in the result.
const std::map<std::string, std::vector<std::string>> UsageText::s_TCSSIps = {
    {"DEFAULT", {"PCIE0", "PCIE1", "DXL0"}},
    {c_tcssPlatformCodeNames[0],
     {"PCIE0", "PCIE1", "PCIE2", "PCIE3", "DXL0", "DXL1", "DXL2", "XHCI", "XDCI"}},
    {c_tcssPlatformCodeNames[1],
     {"PCIE0", "PCIE1", "PCIE2", "PCIE3", "DXL0", "DXL1", "DXL2", "XHCI", "XDCI"}},
};

const std::vector<Option>* UsageText::findSubOptionsBySuffix_i(const std::string& name) {
    for (const auto& [feature, subOptions] : s_IndividualFeatureOptions) {
        // The size test comes first because the subtraction would wrap for a name shorter than the
        // key. "my-panel-srr" has 12 characters and "panel-srr" 9, so the comparison starts at 3.
        // The first hit wins: "soc-pch-ip-active" already matches "pch-ip-active", which sorts
        // before its own key and holds an equal sub-option.
        if (name.size() >= feature.size() && name.compare(name.size() - feature.size(), feature.size(), feature) == 0) {
            // Points into the shared table, so the result must not be kept across an assignment to
            // that table.
            return &subOptions;
        }
    }
    return nullptr;
}

void UsageText::formatJson(nlohmann::json& root) {
    for (const auto& [title, options] : s_usageConstants) {
        for (const Option& option : options) {
            // Merges into what is already under the title, so repeated calls give the same result
            // and keep members that others added.
            option.formatJson(root[title]);
        }
    }
}

void UsageText::appendArgsJson(nlohmann::json& parent, const Option& option) {
    // Needs the exact name, unlike the help text. A prefixed feature such as "my-panel-srr" thus
    // gets sub-options in the text but none in the JSON.
    const auto it = s_IndividualFeatureOptions.find(option.getName());
    if (it == s_IndividualFeatureOptions.end()) {
        return;
    }
    for (const Option& sub : it->second) {
        // The path is created only here, so an unknown feature leaves the parent untouched, even a
        // null one.
        sub.formatJson(parent[option.getName()]["options"]);
    }
}

// Every call appends the row again: the table keeps what earlier calls added.
void UsageText::extendValidArgs_i(const std::map<std::string, std::vector<std::string>>& rows,
                                  const std::string& rowKey, const std::string& feature) {
    // This key means that there is nothing to add, whatever the rows hold.
    if (rowKey == "Unsupported") {
        return;
    }
    const auto row = rows.find(rowKey);
    if (row == rows.end()) {
        return;
    }
    const auto entry = s_IndividualFeatureOptions.find(feature);
    // The empty test protects front(), which is undefined on an empty vector.
    if (entry == s_IndividualFeatureOptions.end() || entry->second.empty()) {
        return;
    }
    std::vector<std::string>& validArgs = entry->second.front().m_validArgs;
    // Appends without removing duplicates. For "tcss-pm-dbg" and a platform row of nine IPs, the
    // list grows from 3 to 12 and on the next call to 21.
    validArgs.insert(validArgs.end(), row->second.begin(), row->second.end());
}

void UsageText::updatePchDeviceInfo(const std::string& chipsetName) {
    extendValidArgs_i(s_ltrDevices, chipsetName, "pch-ip-lat-limit");
}

// Affects only output rendered afterwards, so it must run before the features are printed or
// written to JSON.
void UsageText::updateTcssIpInfo(const std::string& platformName) {
    extendValidArgs_i(s_TCSSIps, platformName, "tcss-pm-dbg");
}

std::ostream& operator<<(std::ostream& out, const UsageText& text) {
    const auto section = UsageText::s_usageConstants.find(text.getTitle());
    // An unknown title writes nothing, not even the heading.
    if (section == UsageText::s_usageConstants.end()) {
        return out;
    }
    std::stringstream block;
    block << text.getTitle() << ":\n";
    for (const Option& option : section->second) {
        // Option blocks carry no newline at their end, so it is added here.
        block << option << "\n";
    }
    return out << block.str();
}

}  // namespace usage
}  // namespace pwr
