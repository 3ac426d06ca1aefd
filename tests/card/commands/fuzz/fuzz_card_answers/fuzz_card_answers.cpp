// A hostile card behind the exported card-command functions: the fuzzer's bytes are cut into
// card answers (a length byte, then that many bytes) that a scripted talker hands back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/ScriptedTalker.h"
#include "card/commands/NIMBACard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cmdtest::ScriptedTalker talker;
    talker.maxRequest = talker.maxReply = 600;
    for (size_t i = 0; i < size;) {
        const size_t n = data[i++];
        const size_t take = n < size - i ? n : size - i;
        talker.script.push_back({cmdtest::Bytes(data + i, data + i + take), 0});
        i += take;
    }
    // Past the script the card keeps saying "more data" with one byte, to test that reads end.
    talker.card = [](const cmdtest::Bytes&) { return cmdtest::Answer{{0x00, 0x61, 0x01}, 0}; };

    uint16_t sw = 0;
    uint8_t reply[700];
    uint32_t length = sizeof reply;
    NIMBACardReadBinary(&talker, 0, 300, 0, reply, &length, &sw);
    SelectResponse record;
    NIMBACardSelectFile(&talker, 8, nullptr, 0, &record, &sw);
    length = 40;
    NIMBACardGetChallenge(&talker, reply, &length, &sw);
    length = 100;
    const uint8_t input[20] = {};
    NIMBACardSign(&talker, 1, input, sizeof input, nullptr, 0, reply, &length, &sw);
    const uint8_t keys[40] = {};
    NIMBACardOpenSecureMessaging(&talker, input, 8, keys, sizeof keys, &sw);
    const std::vector<uint8_t> block(600, 0x11);
    NIMBACardUpdateBinary(&talker, 0, 0, block.data(), 600, &sw);
    return 0;
}
