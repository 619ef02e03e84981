// Helpers shared by the default accumulators: pair keys, the report-layout
// settings and title of a summary, new summary tables, empty group fields,
// time conversions that refuse a zero clock, and cell setters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/data.h"
#include "hx_outputconfigfile_parser/table_info.h"

namespace pwr {

class DataHandle;
class EntityHandle;
class Field;
class Metric;
class SystemMetadata;
class TableMessage;
class TextNotes;
class WriterInterfaceConfigFileParser;

namespace summary {

// (entity id << 32) + descriptor id; the entity id alone without a descriptor id.
inline std::uint64_t pairKey(std::uint64_t entityId, std::uint64_t descriptorId) {
    return descriptorId == 0 ? entityId : (entityId << 32) + descriptorId;
}

// The layout settings of table `key` of the metric's container; empty when none are configured.
TableInfo tableInfo(const WriterInterfaceConfigFileParser* parser, const Metric& metric, const std::string& key);
// The configured title, else the metric's name, followed by `suffix`.
std::string title(const TableInfo& info, const Metric& metric, const std::string& suffix);
// Notes made from the settings, kept by `owner`.
const TextNotes* notes(std::vector<std::unique_ptr<TextNotes>>& owner, const TableInfo& info);
// A table titled `title` under the metric's container, with the notes.
std::unique_ptr<TableMessage> table(const std::string& title, const Metric& metric, const TextNotes* notes);
// `group`, or a new field with an empty name.
const Field* fieldOrEmpty(const Field* group);
// A new field named `name` with an empty description.
const Field* namedField(const std::string& name);
// Decimals of millisecond cells: 3 for polling intervals of 1 to 999 microseconds, else 2.
int timePrecision(const SystemMetadata& metadata);
double clockMHz(const SystemMetadata& metadata);
// ticks / (MHz * 1000); false (nothing written) for a clock frequency that is not positive.
bool ticksToMs(double ticks, double mhz, double& out);
// numerator / denominator * 100; false for a zero denominator.
bool percentage(double numerator, double denominator, double& out);
// Sets the entity's cell of a column (keeping the column's formatter) and marks it valid; 1 when refused.
int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, double value);
int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, unsigned long value);
int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, const std::string& value);
// Formats a real with two decimals (width 0); empty for a value that is not a set real.
std::string formatReal2(const Data& value);

}  // namespace summary
}  // namespace pwr
