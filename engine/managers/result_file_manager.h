// The engine's manager of the result-file plug-ins (result-file formats): the
// registry of their plug-ins by id.
#pragma once

#include "managers/manager.h"

class ResultFileManager : public Manager {};
