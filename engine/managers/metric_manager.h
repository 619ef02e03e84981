// The engine's manager of the metric plug-ins (features, configuration and record routing): the
// registry of their plug-ins by id.
#pragma once

#include "managers/manager.h"

class MetricManager : public Manager {};
