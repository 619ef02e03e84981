// Feeds arbitrary text to qvlConfigure on a session without collector
// plug-ins, exercising the size limit, the depth pass, both parsers, the
// schema, the semantic rules, extraction and routing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qvl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qvlSession* session = [] {
        qvlSession* s = nullptr;
        qvlInitialize(&s);
        return s;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    qvlConfigure(session, text.c_str());
    return 0;
}
