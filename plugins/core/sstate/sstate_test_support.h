// Test helper of the S-state plug-in: the S0ix state settings of a machine
// with two counted substates (S0i1, S0i3) and S0 inferred from them.
#pragma once

#include "plugins/metric_plugin.h"

namespace hxtest {

inline const MetricPlugin::KeyValues& s0ixStateSettings() {
    static const MetricPlugin::KeyValues c_settings = {{"S0IX-SSTATE_MULTIPLIER", "TSC"},
                                                       {"S0IX-SSTATE_NAME_S0I1", "S0i1"},
                                                       {"S0IX-SSTATE_OFFSET_S0I1", "0"},
                                                       {"S0IX-SSTATE_METHOD_S0I1", "READ"},
                                                       {"S0IX-SSTATE_NAME_S0I3", "S0i3"},
                                                       {"S0IX-SSTATE_OFFSET_S0I3", "4"},
                                                       {"S0IX-SSTATE_METHOD_S0I3", "READ"},
                                                       {"S0IX-SSTATE_NAME_S0", "S0"},
                                                       {"S0IX-SSTATE_WAKEUP_S0", "NOP"},
                                                       {"S0IX-SSTATE_NORMAL_S0", "INFER"}};
    return c_settings;
}

}  // namespace hxtest
