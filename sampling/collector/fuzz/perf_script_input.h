// The perf-script fuzz target's input and its conversion: the event file of
// a run (the input's first part, its length in the first four bytes) and a
// block of core sample records (the rest) are converted for the fields
// "event,ip,brstack"; records are described as a generation describes
// 104-byte core samples with a two-entry branch stack. Shared by the fuzz
// target and the test that reads its seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../qd5gen/perf_script.h"
#include "fuzz_input_file.h"
#include "kap_options.h"
#include "qd5_util.h"

namespace kapfuzz {

constexpr uint32_t c_perfScriptRecordSize = 104;

// The descriptions of stream 0's records, as a generation collects them.
inline void describeCoreSamples() {
    QD5_UTIL_Initialize_Legacy_Sample_Record(0);
    const uint32_t branch[] = {8, 43, 44, 59, 60, 189, 190};
    for (uint32_t i = 0; i < 7; ++i) {
        QD5_UTIL_Add_Sample_Record_Information(48 + 8 * i, 8, 12, branch[i], 0, 0);
    }
    auto& descriptions = qd5gen::dataDescriptions();
    descriptions.clear();
    int descriptor = -1;
    for (QDRW_DATA_DESC_ENTRY* e = QD5_UTIL_Get_Next_Samp_Rec_Info(1); e != nullptr;
         e = QD5_UTIL_Get_Next_Samp_Rec_Info(0)) {
        if (e->type == QD5_TYPE_TRIGGER) {
            ++descriptor;
        }
        descriptions[static_cast<uint32_t>(descriptor < 0 ? 0 : descriptor)].push_back(*e);
    }
}

// Writes the perf-script text of one input beside `output` (the run's
// output name; the text goes to "<output>.perf.data.script"), the event
// file going through `events`.
inline void convertPerfScriptInput(const uint8_t* data, size_t size, const hxfuzz::InputFile& events,
                                   std::string output) {
    if (size < 4) {
        return;
    }
    uint32_t eventBytes = 0;
    std::memcpy(&eventBytes, data, 4);
    eventBytes = static_cast<uint32_t>(std::min<size_t>(eventBytes, size - 4));
    events.write(data + 4, eventBytes);
    const uint8_t* samples = data + 4 + eventBytes;
    const size_t sampleBytes = size - 4 - eventBytes;

    __OPTIONS options{};
    options.params.output_file = &output[0];
    options.params.perf_script = 1;
    char fields[] = "event,ip,brstack";
    options.params.perf_script_options = fields;
    describeCoreSamples();
    if (qd5gen::perfScriptSetUp(&options, nullptr, {c_perfScriptRecordSize}) == 0 &&
        qd5gen::perfAddEventsInfo(events.path()) == 0 && qd5gen::perfAddModules() == 0) {
        qd5gen::perfAddSamples(samples, sampleBytes, 0);
        // Without a trace to publish it with, the text is published alone.
        if (qd5gen::perfScriptComplete() == 0) {
            std::rename(qd5gen::perfScriptStagedName().c_str(), qd5gen::perfScriptName().c_str());
        }
    }
    qd5gen::perfScriptCleanUp();
}

}  // namespace kapfuzz
