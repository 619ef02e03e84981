// A test module with its own copy of the descriptor marks, as a module that links
// the output-file library keeps (a collector plug-in): it marks a descriptor in that
// copy, which goes with the module when it is unloaded.
#include "utils/output_file.h"

extern "C" __attribute__((visibility("default"))) void hxKeepFromForkedChildren(int descriptor) {
    pwr::keepFromForkedChildren(descriptor);
}
