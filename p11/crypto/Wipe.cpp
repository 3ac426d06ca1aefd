/*
 * Zeros n bytes through explicit_bzero; a null pointer or zero length does nothing.
 */
#include "crypto/Wipe.h"

#include <string.h>

void ZetWipe(void* p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}
