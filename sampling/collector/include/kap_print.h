// Diagnostic printers of the sampling collector: a status code becomes the
// error-string library's text, printed with a prefix on the caller's stream.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAP_VERSION_MAJOR 5
#define KAP_VERSION_MINOR 62
#define KAP_VERSION_RELEASE "Beta"
#define KAP_OUTPUT_VERSION_SIZE 75

// Output mode 2 prints nothing.
#define KAP_OUTPUT_MODE_SILENT 2u

// "KAP Version: 5.62 Beta built on <Mmm dd yyyy> <hh:mm:ss>".
extern char kap_output_version[KAP_OUTPUT_VERSION_SIZE];

int KAP_Print_Error(unsigned int mode, FILE* stream, unsigned int code, ...);
int KAP_Print_Warning(unsigned int mode, FILE* stream, unsigned int code, ...);
int KAP_Print_Info(unsigned int mode, FILE* stream, unsigned int code, ...);
int KAP_Print_Message(unsigned int mode, FILE* stream, unsigned int code, ...);
// kind: 0 error, 1 warning, 2 info, 3 message.
int kap_Print_Diagnostic(unsigned int mode, FILE* stream, unsigned int kind, unsigned int code, va_list args);

#ifdef __cplusplus
}
#endif
