#pragma once
// An independent secure-messaging channel built on OpenSSL (tests only): two-key 3DES CBC
// cryptograms with a zero IV, ISO 9797-1 MAC algorithm 3 with padding method 2, the header in the
// MAC as sent (CLA | 0x0C), and an 8-byte counter stepped before every MAC.
#include "FakePcsc.h"

#include <optional>

struct SmOracle {
    Bytes kenc, kmac, ssc = Bytes(8, 0);

    void step();
    Bytes retailMac(const Bytes& paddedData) const;
    static Bytes pad(Bytes d);
    static int caseOf(const Bytes& plain);

    Bytes wrapCommand(const Bytes& plain);
    // The plain command behind a wrapped one, or nothing when it does not check out.
    std::optional<Bytes> unwrapCommand(const Bytes& wrapped);
    // A protected answer: [DO 87] DO 99 DO 8E, then the plain status word.
    Bytes wrapReply(const Bytes& data, uint16_t sw);

    static Bytes des3(const Bytes& key, const Bytes& data, bool encipher);
};
