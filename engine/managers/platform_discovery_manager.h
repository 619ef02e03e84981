// The engine's manager of the platform-discovery plug-ins: the
// registry of their plug-ins by id.
#pragma once

#include "managers/manager.h"

class PlatformDiscoveryManager : public Manager {};
