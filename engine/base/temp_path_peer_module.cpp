// A test module with its own copy of the registry of files removed on a fatal
// signal, as a collector plug-in that cannot link the engine has: it registers
// a path in that copy for the rest of the process.
#include "base/temp_paths.h"

extern "C" __attribute__((visibility("default"))) void hxPeerRegister(const char* path) {
    static pwr::TempPath* s_registration = nullptr;
    delete s_registration;
    s_registration = new pwr::TempPath(path);
}
