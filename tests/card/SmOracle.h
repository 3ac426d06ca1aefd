#pragma once
// The card's end of an independent secure-messaging channel built on OpenSSL (tests only): reads
// protected commands and writes protected answers, for checking the library's own channel.
#include "FakePcsc.h"
#include "cardsim/SmTestChannel.h"

#include <optional>

struct SmOracle : smtest::SmKeys {
    Bytes wrapCommand(const Bytes& plain);
    // The plain command behind a wrapped one, or nothing when it does not check out.
    std::optional<Bytes> unwrapCommand(const Bytes& wrapped);
    // A protected answer: [DO 87] DO 99 DO 8E, then the plain status word.
    Bytes wrapReply(const Bytes& data, uint16_t sw);
};
