// Start, stop, aggregation and teardown of a collection.
#include "zemetrics_api.h"

namespace zemetrics {

using collector_api::result::kFailure;
using collector_api::result::kSuccess;

int ZemetricsAPI::startCollection() {
  m_log.error("Metric streaming is not available in this build; nothing collected");
  return kFailure;
}

int ZemetricsAPI::stopCollection() {
  collecting = false;
  return kSuccess;
}

int ZemetricsAPI::AggregateData() { return kSuccess; }

int ZemetricsAPI::Destroy() {
  return guarded("Destroy", [this] {
    m_log.info("Destroying ZemetricsAPI...");
    devices.clear();
    nothing_to_collect = false;
    configured = false;
    collecting = false;
    return kSuccess;
  });
}

}  // namespace zemetrics
