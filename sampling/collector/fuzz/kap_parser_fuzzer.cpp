// Fuzz target: argument vectors (NUL-separated), options-file text and
// event strings from arbitrary bytes. Runs in a private directory and drops
// elements holding '/', so output-file probes and options files stay there.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../kap_program/kap_parser_state.h"
#include "drv_events.h"
#include "kap_options.h"

// mkdtemp fills in the X's of dir in place, so chdir and KAP_BASE_DIR get the real name; setenv
// copies the text, so dir may be a local.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kap-parser-fuzz-XXXXXX";
    if (mkdtemp(dir) != nullptr && chdir(dir) == 0) {
        setenv("KAP_BASE_DIR", dir, 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words{"kap"};
    size_t start = 0;
    // With <=, an empty last word still counts: "a\0" gives "a" and "", and empty input gives one
    // empty word. The limit of 64 includes "kap" but not the dropped words.
    while (start <= input.size() && words.size() < 64) {
        const size_t end = input.find('\0', start);
        const std::string word = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (word.find('/') == std::string::npos) {
            words.push_back(word);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // Pointers are taken only once words is complete, because its growth could move the strings'
    // text.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    __OPTIONS* options = nullptr;
    char* app = nullptr;
    char* appArgs = nullptr;
    KAP_PARSER_Parse_CLI(static_cast<unsigned int>(argv.size()), argv.data(), nullptr, &options, nullptr, &app,
                         &appArgs);
    KAP_PARSER_Release(&options);
    free(app);
    free(appArgs);

    std::vector<std::string> tokens;
    kap_parser::tokenizeOptions(input, tokens);

    // Mode 0 takes long modifiers without perf events, mode 1 short ones with them. The split sees
    // the input only up to its first NUL.
    for (unsigned int mode : {0u, 1u}) {
        DRV_EVENTS record;
        DRV_EVENT_Set_Defaults(&record);
        DRV_EVENT_Split_Event_String(mode, &record, input.c_str(), mode, 127);
        DRV_EVENT_Free_Strings(&record);
    }
    return 0;
}
