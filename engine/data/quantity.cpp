/*
 * Defines the units that values are measured in and how a quantity leads to its rate, such as
 * energy to power. A table lists the predefined quantities; initDefaults_i() builds them in that
 * order, stores each in its static slot and hands it to the registry, and clearDefaults_i()
 * empties the slots again. Custom quantities from create() go to the registry as well but get no
 * slot. The registry owns both kinds, so the pointers kept here are valid only as long as it
 * exists.
 */
#include "data/quantity.h"

#include <memory>

#include "base/log.h"
#include "data/id_manager.h"

namespace pwr {

// The slots are null before initDefaults_i() and after clearDefaults_i(), so a caller needs a
// registry before it uses a predefined quantity.
Quantity* Quantity::s_time_i = nullptr;
Quantity* Quantity::s_frequency_i = nullptr;
Quantity* Quantity::s_data_i = nullptr;
Quantity* Quantity::s_bandwidth_i = nullptr;
Quantity* Quantity::s_power_i = nullptr;
Quantity* Quantity::s_energy_i = nullptr;
Quantity* Quantity::s_temperature_i = nullptr;
Quantity* Quantity::s_voltage_i = nullptr;
Quantity* Quantity::s_current_i = nullptr;
Quantity* Quantity::s_operations_i = nullptr;
Quantity* Quantity::s_throughput_i = nullptr;
Quantity* Quantity::s_dummy_i = nullptr;

namespace {

// slot and rate hold addresses of slots, not quantities, because the table exists before the
// quantities do; what they point to is read during creation.
struct PredefinedQuantity {
    Quantity** slot;
    QuantityType type;
    const char* name;
    const char* units;
    Quantity** rate;
    double factor;
};

// In creation order: a rate quantity always precedes the quantities that point to it.
const PredefinedQuantity c_predefinedQuantities[] = {
    {&Quantity::s_frequency_i, QUANTITY_FREQUENCY, "Frequency", "MHz", nullptr, 1.0},
    {&Quantity::s_time_i, QUANTITY_TIME, "Time", "ticks", &Quantity::s_frequency_i, 1e-6},
    {&Quantity::s_bandwidth_i, QUANTITY_BANDWIDTH, "Bandwidth", "MB/s", nullptr, 1.0},
    {&Quantity::s_data_i, QUANTITY_DATA, "Data", "bytes", &Quantity::s_bandwidth_i, 1e-6},
    {&Quantity::s_power_i, QUANTITY_POWER, "Power", "mW", nullptr, 1.0},
    {&Quantity::s_energy_i, QUANTITY_ENERGY, "Energy", "mJ", &Quantity::s_power_i, 1.0},
    {&Quantity::s_throughput_i, QUANTITY_THROUGHPUT, "Throughput", "Ops/sec", nullptr, 1.0},
    {&Quantity::s_operations_i, QUANTITY_OPERATIONS, "Operations", "OpsCount", &Quantity::s_throughput_i, 1.0},
    {&Quantity::s_temperature_i, QUANTITY_TEMPERATURE, "Temperature", "oC", nullptr, 1.0},
    {&Quantity::s_voltage_i, QUANTITY_VOLTAGE, "Voltage", "mV", nullptr, 1.0},
    {&Quantity::s_current_i, QUANTITY_CURRENT, "Current", "mA", nullptr, 1.0},
    {&Quantity::s_dummy_i, QUANTITY_DUMMY, "ERROR", "ERROR", nullptr, 1.0},
};

}  // namespace

Quantity::Quantity() = default;

void Quantity::initDefaults_i(IdManager* registry) {
    for (const auto& predefined : c_predefinedQuantities) {
        auto quantity = std::make_unique<Quantity>();
        // Reads the rate slot at this moment, so it must be filled already. Time finds Frequency
        // there because Frequency is the entry before it; with the two swapped, Time would get a
        // null rate.
        quantity->init_i(predefined.type, predefined.name, predefined.units,
                         predefined.rate != nullptr ? *predefined.rate : nullptr, predefined.factor);
        *predefined.slot = quantity.get();
        registry->addId(quantity.release());
    }
}

// Resets the pointers without deleting anything, as the quantities belong to the registry.
void Quantity::clearDefaults_i() {
    for (const auto& predefined : c_predefinedQuantities) {
        *predefined.slot = nullptr;
    }
}

// The rate quantity is kept as a plain pointer and isn't owned, so it has to live as long as this
// one.
void Quantity::init_i(QuantityType type, const std::string& name, const std::string& units, const Quantity* rate,
                      double factor) {
    m_type = type;
    m_name = name;
    m_units = units;
    m_rateQuantity = rate;
    m_rateFactor = factor;
}

const Quantity* Quantity::create(QuantityType type, const std::string& name, const std::string& units,
                                 const Quantity* rate, double factor) {
    // Comes before the type check on purpose: it makes sure that dummy() isn't null when the type
    // is refused, even if this is the first use of the registry.
    IdManager& registry = IdManager::instance();
    // Compared as signed numbers, so -1, 0 and 7 are refused while 8 passes.
    if (static_cast<std::int32_t>(type) <= static_cast<std::int32_t>(QUANTITY_TEMPERATURE)) {
        PW_LOG(2, "WARNING: Can't create a custom quantity of specified type\n");
        return dummy();
    }
    auto quantity = std::make_unique<Quantity>();
    quantity->init_i(type, name, units, rate, factor);
    const Quantity* created = quantity.get();
    registry.addId(quantity.release());
    return created;
}

// Replaces the previous content of out: Time with units "ticks" gives "Time (ticks)", and empty
// units give the bare name.
void Quantity::toTitleString(std::string& out) const {
    out = m_name;
    if (!m_units.empty()) {
        out += " (";
        out += m_units;
        out += ")";
    }
}

// Both outputs are set before the check, so a quantity without a rate returns 1 with a null rate
// and factor 1.0. For Data the result is Bandwidth and 1e-6: 5,000,000 bytes per second times 1e-6
// is 5 MB/s.
int Quantity::getRateConversion(const Quantity*& rate, double& factor) const {
    rate = nullptr;
    factor = 1.0;
    if (m_rateQuantity == nullptr) {
        return 1;
    }
    rate = m_rateQuantity;
    factor = m_rateFactor;
    return 0;
}

}  // namespace pwr
