// Generator state, names and files of a run: the intermediate files are
// opened with retries (the driver stack may still be closing them), the
// files the generator writes itself are created exclusively, and every
// temporary file of the run is deleted at the end, whatever happened.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kap_markers.h"
#include "kap_output_stream.h"
#include "utils/input_file.h"
#include "process_owned.h"
#include "qd5gen_state.h"
#include "samputil.h"
#include "sysglue.h"

namespace qd5gen {

State& state() {
    static process_end::LibraryStatic<State> s_state;
    return s_state.get();
}

std::string format(size_t limit, const char* fmt, ...) {
    std::vector<char> buffer(limit);
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    va_end(args);
    return std::string(buffer.data());
}

FixedName::FixedName(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(m_text, sizeof m_text, fmt, args);
    va_end(args);
}

void printCodeText(unsigned int code) {
    const wchar_t* text = nullptr;
    if (QDRW_error_string(code, &text) == 0 && text != nullptr) {
        std::fprintf(stderr, "QDRW_error_string returned error \"%ls\"\n", text);
    } else {
        std::fprintf(stderr, "QDRW_error_string failed\n");
    }
}

void printStepFailure(const wchar_t* step, unsigned int code) {
    const wchar_t* text = nullptr;
    if (QDRW_error_string(code, &text) != 0 || text == nullptr) {
        text = L"";
    }
    std::fflush(stderr);
    std::printf("%ls returned error \"%ls\"\n", step, text);
    std::fflush(stdout);
}

void logError(unsigned int code) {
    if (code != 0) {
        printCodeText(code);
    }
}

std::FILE* openIntermediate(const std::string& name) {
    for (unsigned int attempt = 1; attempt <= 5; ++attempt) {
        std::FILE* f = pwr::openInputStream(name);
        if (f != nullptr) {
            return f;
        }
        if (attempt < 5) {
            GKW_Sleep(1000 / attempt);
        }
    }
    return nullptr;
}

std::FILE* createTemp(const std::string& name, const char* mode) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
        return nullptr;
    }
    return kap::openOutputStream(name, pwr::OutputCreation::Exclusive, mode, {true, 0600});
}

std::wstring widen(const char* text) {
    if (text == nullptr) {
        return std::wstring();
    }
    const CText<wchar_t> converted(QD5GEN_Convert_String(text));
    if (converted == nullptr) {
        throw std::bad_alloc();
    }
    return std::wstring(converted.get());
}

FixedName userModuleName(const char* seed) {
    const State& s = state();
    if (s.remoteCollection != 0) {
        return FixedName("%so%u_user.mod", seed, s.remoteOsId);
    }
    return FixedName("%suser.mod", seed);
}

}  // namespace qd5gen

using namespace qd5gen;

extern "C" {

void QD5GEN_Set_Run_Context(const QD5GEN_RUN_CONTEXT* context) {
    State& s = state();
    s.freqMultiplier = context != nullptr ? context->freq_multiplier : 0.0f;
    s.appPids.clear();
    if (context != nullptr && context->app_pid_list != nullptr) {
        s.appPids.assign(context->app_pid_list, context->app_pid_list + context->num_runs);
    }
    s.hasSetup = context != nullptr && context->drv_setup_info != nullptr;
    s.setup = s.hasSetup ? *context->drv_setup_info : DRV_SETUP_INFO{};
    s.remoteAgentKnown = context != nullptr ? context->remote_agent_known : 0;
    s.remoteOsId = context != nullptr ? context->remote_os_id : 0;
}

wchar_t* QD5GEN_Create_Wallclock_File(const char* seed) {
    if (seed == nullptr) {
        return nullptr;
    }
    return QD5GEN_Convert_String(FixedName("%s%s", seed, "_wallclock.qd5").c_str());
}

wchar_t* QD5GEN_Convert_String(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    try {
        unsigned int count = 0;
        if (QDRW_convert_utf8_to_wcs(text, nullptr, &count) != QDRW_E_NEED_BUFFER) {
            return nullptr;
        }
        CText<wchar_t> wide(static_cast<wchar_t*>(std::calloc(count, sizeof(wchar_t))));
        if (wide != nullptr) {
            const unsigned int code = QDRW_convert_utf8_to_wcs(text, wide.get(), &count);
            if (code != 0) {
                LOGIT_A(c_levelTrace, "qd5gen_Convert_String: QDRW_convert_utf8_to_wcs error %d\n",
                        static_cast<int>(code));
            }
            return wide.release();
        }
    } catch (const std::bad_alloc&) {
        // The library's own copy of the text could not be made either.
    }
    std::fprintf(stderr, "qd5gen_Convert_String: couldn't allocate memory\n");
    return nullptr;
}

// Every file a run may have made goes, whatever the generator's flags say: a
// run that ends before they are set (a generation that fails early, an
// abnormal end, a run without a trace) has made its uncore, VM and sideband
// files all the same. No name is built on the heap, nothing throws.
void QD5GEN_Clean_Up_Temp_Files(const char* seed, int num_cpus, uint32_t num_packages) {
    if (seed == nullptr) {
        return;
    }
    auto remove = [](const FixedName& name) { std::remove(name.c_str()); };
    remove(FixedName("%s.mod", seed));
    remove(userModuleName(seed));
    remove(FixedName("%suser.mrk", seed));
    remove(FixedName("%s%s", seed, "samp.txt"));
    remove(FixedName("%s%s", seed, "events.txt"));
    remove(FixedName("%s_wallclock.qd5", seed));
    for (int cpu = 0; cpu < num_cpus; ++cpu) {
        remove(FixedName("%s%d.txt", seed, cpu));
    }
    remove(FixedName("%s%s", seed, "events_unc.txt"));
    for (uint32_t p = 0; p < num_packages; ++p) {
        remove(FixedName("%s%d.unc", seed, static_cast<int>(static_cast<uint32_t>(num_cpus) + p)));
        remove(FixedName("%s%d.unc", seed, static_cast<int>(p)));
    }
    remove(FixedName("%s%s", seed, "unc.txt"));
    remove(FixedName("%s%s", seed, "cmap.txt"));
    remove(FixedName("%s%s", seed, "vmsw.txt"));
    GKW_Remove_Sideband_Mapfile(static_cast<unsigned int>(num_cpus < 0 ? 0 : num_cpus), seed);
}

void QD5GEN_Cleanup(void) {
    State& s = state();
    s.ctiType = 0;
    s.uncoreStream = s.cpumapTraceStream = s.vmswitchTraceStream = s.ctxswitchTraceStream = 0;
    s.uncEventsPresent = 0;
    s.addUncoreStream = 0;
    s.remoteCollection = 0;
    s.addCpumapTraceStream = s.addVmswitchTraceStream = s.addCtxswitchTraceStream = 0;
    s.sysInfo = nullptr;
}

}  // extern "C"
