/*
 * Fills two shared lookup maps from fixed tables, attribute names by id and colours by state name,
 * and answers colour and quantity type queries. getColor reads what createStateColorMap stored, so
 * that fill has to run first, or names end in random colours. No lock is taken here, so a fill
 * must not overlap with reads on another thread.
 */
#include "pwrwriter_plugin/dralo_name_tables.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "collector_interface/process_owned.h"

namespace dralo {

namespace {

// Filled by every aggregation's writer: a forked child's exit leaves the parent's as
// they are (collector_interface/process_owned.h).
process_end::ProcessOwned<std::map<std::uint32_t, std::string>> s_attributeNames;
process_end::ProcessOwned<std::map<std::string, ColorPair>> s_stateColors;

}  // namespace

// Bound during static initialisation, which follows definition order within a source file, so the
// two owners must stay above these lines.
std::map<std::uint32_t, std::string>& ATTRIBUTE_NAMES = s_attributeNames.get();
std::map<std::string, ColorPair>& STATE_COLORS = s_stateColors.get();

void createAttributeMap() {
    // The position is the id, so the order must match AttributeId: index 6 is QUANTITY. Names are
    // padded to 16 characters, and the blanks are stored too.
    static const char* const names[] = {
        "METRIC          ", "ENTITY          ", "FIELD           ", "PROCESS         ", "THREAD          ",
        "CALL_STACK_FRAME", "QUANTITY        ", "COLOR           ", "INFO            ", "INT             ",
        "UINT            ", "REAL            ", "INT_LOWER_BOUND ", "INT_UPPER_BOUND ", "UINT_LOWER_BOUND",
        "UINT_UPPER_BOUND", "REAL_LOWER_BOUND", "REAL_UPPER_BOUND", "DURATION        ",
    };
    for (std::uint32_t id = 0; id < sizeof(names) / sizeof(names[0]); ++id) {
        ATTRIBUTE_NAMES[id] = names[id];
    }
}

namespace {

// One colour for several spellings. The text is # with hex digits or decimal red,green,blue, and
// is passed on unconverted.
struct StateColorRow {
    const char* colour;
    std::vector<const char*> names;
};

// Made with the library, not at first use (as every table a result's reading may reach
// first): an aggregation that another thread's exit() lets finish still reads it.
const std::vector<StateColorRow> c_stateColorRows = {
    {"#ffffff", {"ACPI C0", "ACPI CO"}},
    {"#4a72fe", {"ACPI C1"}},
    {"#69a5ae", {"ACPI C2"}},
    {"#b53c42", {"ACPI C3"}},
    {"213,255,82", {"C0", "CO", "CC0", "CCO", "MC0", "MCO", "PC0", "PCO", "D0i0"}},
    {"152,238,53", {"C1", "CC1", "MC1", "PC1", "D0i1"}},
    {"119,220,30", {"C2", "CC2", "MC2", "PC2"}},
    {"0,238,118", {"C3", "CC3", "MC3", "PC3"}},
    {"89,195,17", {"C4", "CC4", "MC4", "PC4", "D0i2"}},
    {"54,160,10", {"C5", "CC5", "MC5", "PC5"}},
    {"1,150,0", {"C6", "CC6", "MC6", "PC6", "D0i3"}},
    {"0,60,0", {"C7", "CC7", "MC7", "PC7"}},
    {"255,255,102", {"C1i", "CC1i", "MC1i", "PC1i"}},
    {"255,255,51", {"C2i", "CC2i", "MC2i", "PC2i"}},
    {"255,255,0", {"C3i", "CC3i", "MC3i", "PC3i"}},
    {"255,0,0", {"RC0", "RCO"}},
    {"0,0,255", {"RC1"}},
    {"255,112,0", {"RC6"}},
    {"#3CAC3C", {"P[0]", "ACTIVE", "ENABLED"}},
    {"0,151,0", {"P[5]", "Write32", "WRITE2", "W32"}},
    {"250,171,34", {"P[10]", "Read32", "READ32", "R32", "ReadWrite32", "READWRITE32", "RW32"}},
    {"242,28,28", {"P[13]"}},
    {"34,250,171", {"Read64", "READ64", "R64", "ReadWrite64", "READWRITE64", "RW64"}},
    {"0,0,151", {"Write64", "WRITE64", "W64"}},
    {"0,255,133", {"ReadPartial", "READPARTIAL", "RP"}},
    {"80,0,255", {"WritePartial", "WRITEPARTIAL", "WP"}},
    {"79,15,79", {"ReadWritePartial", "READWRITEPARTIAL", "RWP"}},
    {"204,255,204", {"D0ix", "D0iX"}},
    {"153,153,153", {"DISACTIVE", "Self Refresh Cycles", "DISABLED", "IDLE"}},
    {"153,255,255", {"S0", "SO", "S0i0", "S0iO", "SOi0", "SOiO"}},
    {"0,0,102", {"S3"}},
    {"51,153,255", {"S0i1", "SOi1"}},
    {"0,128,255", {"S0i2", "SOi2"}},
    {"0,76,153", {"S0i3", "SOi3"}},
    {"204,153,255", {"S0iR", "SOiR", "S0iX", "SOiX"}},
};

}  // namespace

void createStateColorMap() {
    for (const StateColorRow& row : c_stateColorRows) {
        for (const char* name : row.names) {
            // Assigning by key makes a repeated call harmless; a name in two rows would keep the
            // later row's colour.
            STATE_COLORS[name] = ColorPair(row.colour, row.colour);
        }
    }
}

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        // Where char is signed, bytes above 127 are negative, and tolower is undefined for those;
        // hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Red, green and blue from three draws of the C library's generator.
std::string randomColour() {
    const int red = std::rand() % 256;
    const int green = std::rand() % 256;
    const int blue = std::rand() % 256;
    return std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue);
}

}  // namespace

ColorPair getColor(const std::string& stateName) {
    const auto exact = STATE_COLORS.find(stateName);
    if (exact != STATE_COLORS.end()) {
        return exact->second;
    }
    const std::string wanted = lower(stateName);
    // Key order decides, not the closest fit: c1 has no exact key and stops at ACPI C1 with
    // #4a72fe, while C1 matches exactly and gives 152,238,53. An empty name is contained in the
    // very first key.
    for (const auto& entry : STATE_COLORS) {
        if (lower(entry.first).find(wanted) != std::string::npos) {
            return entry.second;
        }
    }
    // Drawn in its own statement because argument evaluation order is unspecified; this fixes
    // which draws make the first colour.
    std::string first = randomColour();
    return ColorPair(std::move(first), randomColour());
}

// Values 1 to 13 pass unchanged; others become 0, so a negative number is never cast.
std::uint32_t getDraloQuantityType(std::int32_t quantityType) {
    return quantityType >= 1 && quantityType <= 13 ? static_cast<std::uint32_t>(quantityType) : 0;
}

}  // namespace dralo
