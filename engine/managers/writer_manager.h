// The engine's manager of the writer plug-ins (output formats): the
// registry of their plug-ins by id.
#pragma once

#include "managers/manager.h"

class WriterManager : public Manager {};
