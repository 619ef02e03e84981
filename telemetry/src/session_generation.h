// The session generation: bumped when a session starts and when it ends, and
// stamped into every bundle, so the getters refuse bundles of ended sessions.
#pragma once

#include <cstdint>

#include "qvl.h"
#include "qvl_data_bundle.h"

namespace qv {

QVL_API uint32_t CurrentSessionGeneration();
QVL_API void BumpSessionGeneration();
// Writes the magic "BDVQ" and the current generation; a null bundle is ignored.
QVL_API void StampBundleHeader(_qvlDataBundle* bundle);

}  // namespace qv
