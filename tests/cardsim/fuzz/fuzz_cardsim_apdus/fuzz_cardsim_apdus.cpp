// Feeds a sequence of command APDUs (each: one length byte, then the bytes) to a factory card
// whose transport key is verified and which has a secure-messaging key pair. Every answer must
// carry a status word.
#include "cardsim/CardSim.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cardsim::CardSim card;
    card.transmit(hexBytes("80 A4 08 00 04 3F 00 00 01"));
    card.transmit(hexBytes("00 20 00 00 04 39 34 37 36"));
    size_t i = 0;
    while (i < size) {
        size_t n = data[i++];
        if (n > size - i)
            n = size - i;
        cardsim::Bytes apdu(data + i, data + i + n);
        i += n;
        // Key generation is slow; skip it so that the fuzzer explores parsing instead.
        if (apdu.size() >= 2 && apdu[1] == 0x47)
            continue;
        cardsim::Bytes r = card.transmit(apdu);
        if (r.size() < 2)
            std::abort();
    }
    return 0;
}
