// The telemetry residency plug-ins on the telemetry plug-in frame: per-sample
// state residencies (one feature per row of the residency table, a row's
// instance kind choosing the plain or the custom-sample instance) and
// residencies summed over the whole collection.
#pragma once

#include "aggr_telem/aggr_telem_frame.h"
#include "aggr_telem_residency/aggr_telem_res_cumulative_instance.h"
#include "aggr_telem_residency/aggr_telem_res_instance.h"

class AggrTelemResidency : public AggrTelemFrame<AggrTelemResInstance> {
public:
    AggrTelemResidency();
};

class AggrTelemResCumulative : public AggrTelemFrame<AggrTelemResCumulativeInstance> {
public:
    AggrTelemResCumulative();
};

// How the plug-ins answer for their instances.
AggrTelemFramePolicy residencyFramePolicy();
AggrTelemFramePolicy cumulativeResidencyFramePolicy();
