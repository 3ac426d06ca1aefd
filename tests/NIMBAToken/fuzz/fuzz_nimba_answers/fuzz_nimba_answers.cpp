// libFuzzer target over the card-answer parsers of the NIMBA card API: the first byte picks the
// parser, the rest is the card's answer. Every parser either yields views inside the answer or
// throws ckeDeviceError; the views are read whole so that ASan sees any overrun. The PIN rules
// read host data only and take the same bytes as a PIN and an FCI record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBACardAnswers.h"

namespace {

volatile uint8_t g_sink;

void Touch(const NimbaAnswers::Span& s, const uint8_t* begin, size_t size)
{
    if (s.size == 0)
        return;
    if (s.data < begin || s.data + s.size > begin + size)
        __builtin_trap();
    uint8_t x = 0;
    for (size_t i = 0; i < s.size; ++i)
        x ^= s.data[i];
    g_sink = x;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t which = data[0];
    // A copy of exactly the answer's length, so that a read past it is caught.
    std::vector<uint8_t> answer(data + 1, data + size);
    const uint8_t* a = answer.data();
    const size_t n = answer.size();
    try {
        switch (which % 8) {
        case 0: {
            for (const NimbaAnswers::DirectoryEntry& e : NimbaAnswers::ParseDirectory(a, n))
                if (e.nameLength > NimbaAnswers::kMaxNameLength)
                    __builtin_trap();
            break;
        }
        case 1: {
            const NimbaAnswers::PublicKey k = NimbaAnswers::ParsePublicKey(a, n);
            Touch(k.modulus, a, n);
            Touch(k.exponent, a, n);
            break;
        }
        case 2:
            Touch(NimbaAnswers::ParseCryptoAnswer(a, n), a, n);
            g_sink = static_cast<uint8_t>(NimbaAnswers::CryptoAnswerValueLength(a, n));
            break;
        case 3: {
            const NimbaAnswers::DhElements e = NimbaAnswers::ParseDhElements(a, n);
            Touch(e.g, a, n);
            Touch(e.p, a, n);
            Touch(e.y, a, n);
            break;
        }
        case 4: {
            bool enrolled[10];
            NimbaAnswers::ParseFingers(a, n, enrolled);
            break;
        }
        case 5:
            Touch(NimbaAnswers::ParseBioPublicData(a, n), a, n);
            break;
        case 6:
            g_sink = NimbaAnswers::SecurityStatusHolds(a, n, n ? a[0] : 0);
            break;
        case 7: {
            if (n < sizeof(_SelectEFResponseStruct))
                break;
            _SelectEFResponseStruct fci;
            std::memcpy(&fci, a, sizeof fci);
            std::vector<unsigned char> pin(a + sizeof fci, a + n);
            NimbaCardAPI api(nullptr);
            g_sink = static_cast<uint8_t>(NimbaCardAPI::AscendingRunCount(pin.data(), pin.size()));
            api.CheckPINRestrictions(fci, pin.data(), pin.size());
            break;
        }
        }
    } catch (const ckExcept&) {
    }
    return 0;
}
