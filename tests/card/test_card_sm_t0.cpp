// Secure messaging over T=0: the Le byte of a wrapped case 4 command is not sent, the card
// announces its protected answer with 61xx, and GET RESPONSE (in clear) fetches it.
#include "SmOracle.h"
#include "TalkerRig.h"

#include "card/NIMBAErrors.h"

#include <gtest/gtest.h>

using namespace NIMBALib;

TEST(SecureMessagingT0, WrappedCase4LosesItsLeAndTheAnswerComesWithGetResponse)
{
    struct Case {
        const char* what;
        const char* plain;
        bool case4; // the wrapped command ends with Le'
        Bytes data; // the card's plain response data
        uint16_t sw;
    };
    const Case cases[] = {
        {"case 4, data back", "00 A4 04 00 02 3F 00 00", true, hexBytes("6F 03 84 01 AA"), 0x9000},
        {"case 2, data back", "00 B0 00 00 10", true, Bytes(16, 0x5A), 0x9000},
        {"case 4, error back", "00 A4 04 00 02 3F 01 00", true, {}, 0x6A82},
        {"case 3, no Le to strip", "00 D6 00 00 03 01 02 03", false, {}, 0x9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TalkerRig rig(SCARD_PROTOCOL_T0);
        const Bytes enc(16, 0x21), mac(16, 0x43);
        SmOracle card{{enc, mac}};
        Bytes block = enc;
        block.insert(block.end(), mac.begin(), mac.end());
        const uint8_t counter[8] = {};
        rig.talker.NIMBASetSecureMessagingKeys(block.data(), 32, counter, true);
        rig.talker.NIMBAStartSecureMessaging();

        Bytes pending; // the protected answer the card holds for GET RESPONSE
        std::vector<Bytes> plainSeen;
        rig.fake.card = [&](const Bytes& w, Bytes& reply) {
            if (w.size() == 5 && w[0] == 0x00 && w[1] == 0xC0) {
                if (pending.empty() || w[4] != pending.size() - 2)
                    return LONG(SCARD_E_INVALID_PARAMETER);
                reply = pending;
                pending.clear();
                return LONG(SCARD_S_SUCCESS);
            }
            // Under T=0 the wrapped command ends after its data objects.
            if (w.size() != 5u + w[4])
                return LONG(SCARD_E_INVALID_PARAMETER);
            auto plain = card.unwrapCommand(w);
            if (!plain)
                return LONG(SCARD_E_INVALID_PARAMETER);
            plainSeen.push_back(*plain);
            const Bytes wrapped = card.wrapReply(c.data, c.sw);
            if (c.case4) {
                pending = wrapped;
                reply = {0x61, static_cast<uint8_t>(wrapped.size() - 2)};
            } else {
                reply = wrapped;
            }
            return LONG(SCARD_S_SUCCESS);
        };
        Bytes expect = c.data;
        expect.push_back(static_cast<uint8_t>(c.sw >> 8));
        expect.push_back(static_cast<uint8_t>(c.sw));
        EXPECT_EQ(rig.send(hexBytes(c.plain)), expect);
        ASSERT_EQ(plainSeen.size(), 1u);
        // The card read the whole plain command, Le included.
        EXPECT_EQ(plainSeen[0], hexBytes(c.plain));
        ASSERT_EQ(rig.fake.sent.size(), c.case4 ? 2u : 1u);
        ASSERT_EQ(rig.fake.sentPci.size(), rig.fake.sent.size());
        EXPECT_EQ(rig.fake.sentPci[0], SCARD_PCI_T0);
        if (c.case4) {
            ASSERT_GE(rig.fake.sent[1].size(), 2u);
            EXPECT_EQ(rig.fake.sent[1][1], 0xC0);
        }
        // The counters of both ends stayed in step: the next command still checks out.
        rig.fake.card = [&](const Bytes& w, Bytes& reply) {
            if (!card.unwrapCommand(w))
                return LONG(SCARD_E_INVALID_PARAMETER);
            reply = card.wrapReply({}, 0x9000);
            return LONG(SCARD_S_SUCCESS);
        };
        EXPECT_EQ(rig.send(hexBytes("80 28 00 00")), hexBytes("90 00"));
    }
}
