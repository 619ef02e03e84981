// Context object of the session manager.
#include "qvl_context.h"

namespace qv::core {

QvlContext::QvlContext() : m_registry(std::make_unique<MetricDescriptionRegistry>()) {}

collector_api::IMetricDescriptionRegistry* QvlContext::GetMetricDescriptionRegistry() {
    return m_registry.get();
}

void QvlContext::ClearMetricDescriptions() {
    m_registry->Clear();
}

}  // namespace qv::core
