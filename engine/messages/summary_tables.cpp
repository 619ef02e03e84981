/*
 * Prepares and fills the tables of the default accumulators. Settings read by tableInfo feed title
 * and notes, whose results in turn go to table; the setters then fill the rows. Nothing is
 * remembered between calls, and failures are reported by return value: the conversions give false
 * and leave their output untouched, the cell setters give 1.
 */
#include "messages/summary_tables.h"

#include "data/description.h"
#include "data/formatter.h"
#include "data/handles.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "messages/accumulator.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "system/system_metadata.h"
#include "writer/text_notes.h"

namespace pwr {
namespace summary {

// Without a parser the default-constructed settings are returned, so callers need no null check of
// their own.
TableInfo tableInfo(const WriterInterfaceConfigFileParser* parser, const Metric& metric, const std::string& key) {
    TableInfo info;
    if (parser != nullptr) {
        parser->getTableInfoFor(info, metric.getMetricContainerTag(), metric.getFeatureSwitchTag(), key);
    }
    return info;
}

std::string title(const TableInfo& info, const Metric& metric, const std::string& suffix) {
    std::string text;
    if (!info.getTableTitle(text)) {
        text = metric.getName();
    }
    return text + suffix;
}

// The result stays valid as long as `owner` keeps its entry; growth of the vector moves the
// pointers, not the notes. If setTextInfo makes nothing, a null entry is stored and null is
// returned.
const TextNotes* notes(std::vector<std::unique_ptr<TextNotes>>& owner, const TableInfo& info) {
    TextNotes* made = nullptr;
    setTextInfo(&made, info);
    owner.emplace_back(made);
    return made;
}

std::unique_ptr<TableMessage> table(const std::string& title, const Metric& metric, const TextNotes* notes) {
    auto message = std::make_unique<TableMessage>(title, nullptr);
    message->addParentMessage(metric.getMetricContainerId());
    message->setMetricContainerId(metric.getMetricContainerId());
    message->setTextNotes(notes);
    return message;
}

const Field* fieldOrEmpty(const Field* group) { return group != nullptr ? group : namedField(""); }

const Field* namedField(const std::string& name) { return Field::create(FieldDescription(name, "")); }

// One millisecond is 1000 microseconds, so shorter intervals need the third decimal: 5
// microseconds are 0.005, which two decimals would round away. An interval of 0 gets 2.
int timePrecision(const SystemMetadata& metadata) {
    return metadata.pollingIntervalUs >= 1 && metadata.pollingIntervalUs <= 999 ? 3 : 2;
}

double clockMHz(const SystemMetadata& metadata) { return static_cast<double>(metadata.clockFreqMHz); }

bool ticksToMs(double ticks, double mhz, double& out) {
    // Written as a negated comparison so that NaN is refused along with zero and negative clocks.
    // At 1000 MHz, 2000 ticks give 2000 / 1000000 = 0.002.
    if (!(mhz > 0.0)) {
        return false;
    }
    out = ticks / (mhz * 1000.0);
    return true;
}

bool percentage(double numerator, double denominator, double& out) {
    if (denominator == 0.0) {
        return false;
    }
    out = numerator / denominator * 100.0;
    return true;
}

namespace {

template <typename T>
int setEntityCell_i(TableMessage& table, const EntityHandle* entity, unsigned int column, const T& value) {
    const DataHandle* handle = nullptr;
    // The cell is marked valid only after its value was accepted, so a refused value leaves no new
    // valid mark. A null cell, as a view returns, ends here too.
    Data* cell = table.getDataToSet_i(entity, column, handle);
    if (cell == nullptr || cell->setValue(value) != 0) {
        return 1;
    }
    table.addValidValue_i(entity, handle);
    return 0;
}

}  // namespace

// The overloads fix the accepted types. An int argument converts equally well to double and
// unsigned long and does not compile, so callers must pick one.
int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, double value) {
    return setEntityCell_i(table, entity, column, value);
}

int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, unsigned long value) {
    return setEntityCell_i(table, entity, column, value);
}

int setEntityCell(TableMessage& table, const EntityHandle* entity, unsigned int column, const std::string& value) {
    return setEntityCell_i(table, entity, column, value);
}

std::string formatReal2(const Data& value) {
    std::string text;
    RealFormatter(0, 2).format(text, value);
    return text;
}

}  // namespace summary
}  // namespace pwr
