// What the run machinery calls of the trace output: the wall-clock stream,
// the user markers and the trace generator.
#pragma once

#include "kap_markers.h"
#include "qd5gen.h"
