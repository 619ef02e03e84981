// Processor helpers: CPUID through the CPUID source, model tests and the PCI
// configuration address of the engine's register reads.
#pragma once

namespace pwr {

// CPUID `leaf` (sub-leaf 0) on the calling thread's CPU; nothing is written
// when the leaf's range does not reach it.
void getCpuid(unsigned int leaf, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx);

bool isQLB(unsigned char family, unsigned char model);
bool isKX1(unsigned char family, unsigned char model, unsigned char stepping);
bool isNimbo(unsigned char family, unsigned char model, unsigned char stepping);
bool isHybrid(unsigned char family, unsigned char model);

unsigned long getPCIAddress(unsigned long bus, unsigned long device);

}  // namespace pwr
