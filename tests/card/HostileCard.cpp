#include "HostileCard.h"

#include "FakePcsc.h"

#include "card/Apdu.h"
#include "card/NIMBAErrors.h"
#include "card/NIMBASM.h"
#include "card/PcscTalker.h"

#include <cstdlib>

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
};

// Answers: a length byte (0xFE: a PC/SC failure, 0xFD: a length beyond the byte), then bytes.
LONG answer(Input& in, Bytes& reply)
{
    if (!in.n)
        return SCARD_E_NOT_TRANSACTED;
    size_t len = in.byte();
    if (len == 0xFE)
        return SCARD_W_REMOVED_CARD;
    if (len == 0xFD)
        len = 256 + in.byte() * 8;
    reply.clear();
    for (size_t i = 0; i < len && in.n; ++i)
        reply.push_back(in.byte());
    return SCARD_S_SUCCESS;
}

// The channel of the reply parser below, keyed once for the process. Its counter is set back to
// zero for every input, so that an input always replays alike.
NIMBALib::NIMBASM& parserChannel()
{
    static NIMBALib::NIMBASM sm;
    static const bool keyed = [] {
        const uint8_t keys[32] = {1, 2, 3};
        sm.SetMasterKeys(keys, 32, true);
        return true;
    }();
    (void)keyed;
    const uint8_t zero[8] = {};
    sm.SetCounter(zero);
    return sm;
}

// The reader and the talker of every input, set up once for the process with the channel's keys
// and their DES schedules; each input then sets the protocol, sizes, trace and channel it asks
// for, so that nothing of one input carries over to the next.
struct Rig {
    FakePcsc fake;
    NIMBALib::PcscTalker talker;
    uint8_t keys[40];

    Rig()
    {
        for (int i = 0; i < 40; ++i)
            keys[i] = static_cast<uint8_t>(i * 13 + 7);
        talker.setReaderName("Virtual PCD 00 00");
        talker.open(3, 1, 1);
    }
};

Rig& rig()
{
    static Rig r;
    return r;
}

} // namespace

void runHostileCard(const uint8_t* data, size_t size)
{
    Input in{data, size};
    const uint8_t mode = in.byte();
    const uint8_t shape = in.byte();
    Rig& r = rig();
    FakePcsc& fake = r.fake;
    NIMBALib::PcscTalker& talker = r.talker;
    fake.exchanges.clear();
    fake.sent.clear();
    fake.sentPci.clear();
    fake.sentRoom.clear();
    fake.card = nullptr;
    fake.reconnectProtocol = (mode & 2) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    talker.reconnect(3, 1);
    if (mode & 8)
        talker.setMaxTransmitLength(150 + shape, 150 + (mode >> 4) * 40);
    else
        talker.setMaxTransmitLength(65535, 65535);
    talker.setLogBuffer((mode & 4) ? 64 + shape * 4 : 0);
    if (mode & 1) {
        // The same keys every time: the counter starts from zero, the schedules stay.
        const uint8_t counter[8] = {};
        talker.NIMBASetSecureMessagingKeys(r.keys, 40, counter, false);
        talker.NIMBAStartSecureMessaging();
    } else {
        talker.NIMBAEndSecureMessaging();
    }
    fake.card = [&](const Bytes&, Bytes& reply) { return answer(in, reply); };

    static const char* const kCommands[] = {
        "00 B0 00 00 00", "00 20 00 81 04 31 32 33 34", "00 2A 80 01 02 AA BB 00",
        "80 28 00 00",    "00 A4 04 00 02 3F 00 00",    "00 84 00 00 08",
    };
    const Bytes command = hexBytes(kCommands[shape % 6]);
    const uint64_t capacities[] = {2, 16, 258, 600, 70000};
    try {
        Bytes reply(capacities[(shape >> 3) % 5]);
        uint64_t n = reply.size();
        talker.transmit(command.data(), static_cast<uint32_t>(command.size()), reply.data(), &n,
                        nullptr, nullptr, (mode & 0x40) ? shape : 0);
        if (n > reply.size())
            std::abort(); // a reply length beyond the caller's buffer
    } catch (const NIMBALib::Error&) {
    }
    try {
        // A chained command object over the same answers.
        NIMBALib::Apdu a(0x80, 0xD6, 0, 0);
        Bytes body(shape * 3, 0x5A);
        if (!body.empty())
            a.setOutData(body.data(), static_cast<uint32_t>(body.size()));
        if (mode & 0x80)
            a.setLe(shape);
        if (a.send(talker, nullptr, nullptr) == 0)
            (void)a.status();
    } catch (const NIMBALib::Error&) {
    }
    // The reply parser straight on the rest of the input.
    NIMBALib::NIMBASM& sm = parserChannel();
    uint8_t out[300];
    uint32_t outLength = (mode & 0x20) ? 8 : sizeof out;
    try {
        sm.DecryptApdu((shape & 1) ? 4 : 3, in.p, static_cast<uint32_t>(in.n), out, &outLength);
    } catch (const NIMBALib::Error&) {
    }
    uint32_t traceLength = 0;
    talker.getLogBuffer(nullptr, &traceLength);
    fake.card = nullptr; // it reads this input
}
