#include "generic_metric/generic_metric_plugin.h"

GenericMetricPlugin::GenericMetricPlugin() : MetricPlugin(c_uuid) {}

int GenericMetricPlugin::initReports(WriterStream*, const pwr::SystemMetadata&) { return 0; }

int GenericMetricPlugin::finalizeReports() { return 0; }

int GenericMetricPlugin::process(const pwr::SystemMetadata&, const hx_driver_msg*) { return 0; }
