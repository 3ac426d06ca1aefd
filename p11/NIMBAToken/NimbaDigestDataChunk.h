#pragma once
// The digest chunk of the NIMBA card API: plain data, or a key-object reference (36 02 and the
// object number) that the card resolves itself.
#include "token/IDigestDataChunk.h"

class NimbaDigestDataChunk : public IDigestDataChunk {
public:
    explicit NimbaDigestDataChunk(unsigned char kind) : IDigestDataChunk(kind) {}
};
