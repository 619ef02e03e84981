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
// Progress mark of a sampling run's phase (start 1 at its start, 0 at its
// end); printed on standard output with the elapsed time when the options
// record (__OPTIONS) asks for verbose output, else nothing.
void SHARED_KIT_Verbose_Timestamp(unsigned int phase, unsigned int start, const void* options);

#ifdef __cplusplus
}
#endif
