// Decoders of latency tolerance values as the hardware reports them: PCI
// Express LTR fields (requirement bit, 3-bit scale, 10-bit value), the 9-bit
// fields of the aggregated platform encoding, and whole registers by name;
// and the display names of the decoded values. Stateless, exported from the
// core library for outside callers.
#pragma once

#include <cstdint>

#define HX_LATENCY_EXPORT __attribute__((visibility("default")))

// "Snoop"/"No-Snoop" for two values, "Fast Snp"/"Slow Snp"/"No Snp" for three, otherwise (and for an
// index outside the names) "LTR". Never null.
HX_LATENCY_EXPORT const char* getLTRTypeName(int index, int count);
// The latency in ns of a 16-bit PCI Express LTR field; all bits set for no requirement, 0 for scales 6 and 7.
HX_LATENCY_EXPORT unsigned long getLTRLatency(unsigned short value);
// The latency of a 9-bit aggregated field; `current` for the value 511.
HX_LATENCY_EXPORT unsigned long calcAggrLat(unsigned short value, unsigned int current);
// Decodes a register value by its name into `out` (room for three); the number written (0, 2 or 3).
// A null name or `out` writes nothing and returns 0.
HX_LATENCY_EXPORT int calculatePlatformLatency(const char* name, unsigned int value, unsigned int current,
                                               unsigned long* out);
