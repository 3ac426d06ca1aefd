#pragma once
// Overwrites memory that held key material or data with zeros; the compiler cannot drop it.
#include <cstddef>

void ZetWipe(void* p, size_t n);
