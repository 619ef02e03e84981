/*
 * Wraps metric construction so that a refusal comes back as null and a callback.
 */
#include "kit/metric_factory.h"

namespace kit {

std::unique_ptr<pwr::Metric> makeMetric(const std::string& title, pwr::Metric::MetricType type,
                                        const std::string& containerTag, const std::string& switchTag,
                                        const pwr::SystemMetadata& system, const pwr::Quantity* quantity,
                                        const std::function<void(const char* reason)>& logRefusal) {
    try {
        return std::make_unique<pwr::Metric>(title, type, containerTag, switchTag, system, quantity);
    } catch (const char* reason) {
        // Only a thrown C string lands here; another exception, such as std::bad_alloc, still
        // reaches the caller.
        logRefusal(reason);
        return nullptr;
    }
}

}  // namespace kit
