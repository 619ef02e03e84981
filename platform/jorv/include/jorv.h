// Error-string library (stand-in): the texts behind the sampling family's
// status codes, with printf placeholders matching what the callers pass.
#pragma once

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 and *text = library-owned wide text; for an unknown code the result is
// JORV_UNKNOWN_CODE, itself a code whose text has no placeholders.
unsigned int JORV_get_error_string(unsigned int code, wchar_t** text);

#define JORV_UNKNOWN_CODE 1u

#ifdef __cplusplus
}
#endif
