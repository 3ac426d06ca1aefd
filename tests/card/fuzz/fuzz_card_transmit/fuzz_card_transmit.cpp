// libFuzzer entry: the fuzzer's bytes are the card's answers (see HostileCard.h).
#include "card/HostileCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    runHostileCard(data, size);
    return 0;
}
