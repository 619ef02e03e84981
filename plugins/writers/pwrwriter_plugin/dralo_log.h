// The warning line of the .pwr writer's sources, defined once for all of them.
#pragma once

#include "base/log.h"

#define DRALO_WARN(...) PW_LOG(pwr::PW_LOG_WARNING, __VA_ARGS__)
