// Diagnostic printers: look the code's text up, convert it to UTF-8 and
// print it with the kind's prefix, one line per diagnostic, flushed.
#include "kap_print.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "jorv.h"
#include "samputil.h"

extern "C" {

char kap_output_version[KAP_OUTPUT_VERSION_SIZE] = "KAP Version: 5.62 Beta built on " __DATE__ " " __TIME__;

int kap_Print_Diagnostic(unsigned int mode, FILE* stream, unsigned int kind, unsigned int code, va_list args) {
    static const wchar_t c_lookupFailed[] = L"Error string look-up failed.";
    wchar_t* text = nullptr;
    // A text from the retry or the fallback is printed as plain text: its
    // placeholders, if any, do not belong to the caller's arguments.
    bool asFormat = true;
    const unsigned int rc = JORV_get_error_string(code, &text);
    if (rc != 0) {
        asFormat = false;
        if (JORV_get_error_string(rc, &text) != 0 || text == nullptr) {
            text = const_cast<wchar_t*>(c_lookupFailed);
        }
    }
    if (mode == KAP_OUTPUT_MODE_SILENT || stream == nullptr) {
        return 0;
    }
    char* utf8 = nullptr;
    if (wcs_to_utf8_malloced(text, &utf8) != 0 || utf8 == nullptr || utf8[0] == '\0') {
        std::fputs("Error in string conversion.\n", stream);
        std::free(utf8);
        return 0;
    }
    static const char* const c_prefix[] = {"ERROR: ", "WARNING: ", "INFO: ", ""};
    std::fputs(kind < 4 ? c_prefix[kind] : "", stream);
    if (asFormat) {
        std::vfprintf(stream, utf8, args);
    } else {
        std::fputs(utf8, stream);
    }
    std::fputc('\n', stream);
    std::fflush(stream);
    std::free(utf8);
    LOGIT_A(0x12000000u, "%s:%d Memory freed\n", __FILE__, __LINE__);
    return 0;
}

#define KAP_PRINTER(name, kind)                                                  \
    int name(unsigned int mode, FILE* stream, unsigned int code, ...) {          \
        va_list args;                                                            \
        va_start(args, code);                                                    \
        const int rc = kap_Print_Diagnostic(mode, stream, kind, code, args);     \
        va_end(args);                                                            \
        return rc;                                                               \
    }

KAP_PRINTER(KAP_Print_Error, 0)
KAP_PRINTER(KAP_Print_Warning, 1)
KAP_PRINTER(KAP_Print_Info, 2)
KAP_PRINTER(KAP_Print_Message, 3)

}  // extern "C"
