// Common utility library of the sampling family (stand-in): the driver
// feature registry the collector fills and the core event libraries query.
// One instance per process, so it is a shared library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the loaded driver announces the named feature.
int SHARED_KIT_Is_Drv_Feature_Available(const char* name);
// Replaces the announced features (the collector's feature list; tests).
// count 0 clears them.
void SHARED_KIT_Set_Drv_Features(const char* const* names, unsigned int count);

#ifdef __cplusplus
}
#endif
