// The context handed to collectors through SetQvlContext: owns the metric
// description registry for the life of the session manager.
#pragma once

#include <memory>

#include "collector_api.h"
#include "metric_description_registry.h"

namespace qv::core {

class QvlContext : public collector_api::IQvlContext {
public:
    QvlContext();
    collector_api::IMetricDescriptionRegistry* GetMetricDescriptionRegistry() override;
    void ClearMetricDescriptions();

private:
    std::unique_ptr<MetricDescriptionRegistry> m_registry;
};

}  // namespace qv::core
