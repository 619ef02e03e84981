// Physical kind of a measured value with its unit text ("Power" in "mW") and
// the rate quantity its per-second change converts to. Twelve predefined
// quantities live in the id registry; plug-ins add custom ones of types above 7.
#pragma once

#include <string>

#include "data/identity_types.h"
#include "data/unique_id.h"

namespace pwr {

class IdManager;

class Quantity : public UniqueId {
public:
    Quantity();
    ~Quantity() override = default;
    int getIdType() const override { return 0; }

    static const Quantity* time() { return s_time_i; }
    static const Quantity* frequency() { return s_frequency_i; }
    static const Quantity* data() { return s_data_i; }
    static const Quantity* bandwidth() { return s_bandwidth_i; }
    static const Quantity* power() { return s_power_i; }
    static const Quantity* energy() { return s_energy_i; }
    static const Quantity* temperature() { return s_temperature_i; }
    static const Quantity* voltage() { return s_voltage_i; }
    static const Quantity* current() { return s_current_i; }
    static const Quantity* operations() { return s_operations_i; }
    static const Quantity* throughput() { return s_throughput_i; }
    static const Quantity* dummy() { return s_dummy_i; }

    // Creates and registers the predefined quantities; called by the registry's constructor.
    static void initDefaults_i(IdManager* registry);
    // Forgets the predefined quantities; called when their registry is destroyed.
    static void clearDefaults_i();

    void init_i(QuantityType type, const std::string& name, const std::string& units, const Quantity* rate,
                double factor);
    // A custom quantity of a type above 7; the dummy quantity (with a warning) otherwise.
    static const Quantity* create(QuantityType type, const std::string& name, const std::string& units,
                                  const Quantity* rate, double factor);

    void toTitleString(std::string& out) const;
    const std::string& toUnitsString() const { return m_units; }
    const std::string& toQuantityString() const { return m_name; }
    QuantityType toQuantity() const { return m_type; }
    // 0 with the rate quantity and factor; 1 with null and 1.0 when there is no rate form.
    int getRateConversion(const Quantity*& rate, double& factor) const;

    static Quantity* s_time_i;
    static Quantity* s_frequency_i;
    static Quantity* s_data_i;
    static Quantity* s_bandwidth_i;
    static Quantity* s_power_i;
    static Quantity* s_energy_i;
    static Quantity* s_temperature_i;
    static Quantity* s_voltage_i;
    static Quantity* s_current_i;
    static Quantity* s_operations_i;
    static Quantity* s_throughput_i;
    static Quantity* s_dummy_i;

private:
    std::string m_name;
    std::string m_units;
    QuantityType m_type = QUANTITY_DUMMY;
    double m_rateFactor = 1.0;
    const Quantity* m_rateQuantity = nullptr;
};

}  // namespace pwr
