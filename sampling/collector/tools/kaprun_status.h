// kaprun's last word on a failed request: the status's text, with the
// arguments it names (the request code, an event or the events asked for)
// taken from the request, since the status alone does not carry them.
#pragma once

#include <cstdio>

#include "kap_options.h"

void kaprunPrintStatus(const __OPTIONS& options, unsigned int status, std::FILE* stream);

// The one-line reminder of how kaprun is called.
void kaprunPrintUsage(std::FILE* stream);
