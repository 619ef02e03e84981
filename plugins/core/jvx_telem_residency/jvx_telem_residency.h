// The data-centre GPU residency plug-in: package (PCx) and GT (RCx) C-state
// residencies of virtual functions 0 and 1, one feature per row of its table,
// reported per GPU device or tile on the telemetry plug-in frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "aggr_telem/aggr_telem_frame.h"
#include "jvx_telem_residency/jvx_telem_residency_instance.h"

struct JvxResFeatureInfo {
    std::string name;
    std::string description;
    std::string title;
    std::string key;
    std::vector<std::string> groups;
    std::string device;
};

extern const std::map<uint32_t, JvxResFeatureInfo> c_jvxResFeatureInfo;
extern const char* const c_jvxTelemResTag;

class JvxTelemResidency : public AggrTelemFrame<JvxTelemResidencyInstance> {
public:
    JvxTelemResidency();
};

// How the plug-in answers for its instances.
AggrTelemFramePolicy jvxResidencyFramePolicy();
