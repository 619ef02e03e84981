// The check at a plug-in's entry points that its collection instance exists:
// without one (its metadata never arrived or could not be read) the call is
// refused with a warning naming the entry point.
#pragma once

namespace kit {

// `exists`, after a warning naming `signature` when it is false.
bool instanceReady(bool exists, const char* signature);

}  // namespace kit
