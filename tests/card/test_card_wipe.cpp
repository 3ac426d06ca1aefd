// Objects of the card layer that held secure-messaging keys leave none of their bytes behind
// when destroyed: the master key block, the session keys (also when mixed with the card's
// challenge) and the talker that carries a channel.
#include "FakePcsc.h"

#include "card/NIMBASM.h"
#include "card/PcscTalker.h"
#include "crypto/ObjectRemains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

using namespace NIMBALib;

namespace {

// Copies n bytes starting at from. The range is not checked, so from + n must not pass the end of
// b.
Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + from, b.begin() + from + n);
}

} // namespace

TEST(Wipe, SecureMessagingKeysAreWipedWithTheirChannel)
{
    // Both patterns vary from byte to byte, so a stretch of 8 or 16 of them is very unlikely to
    // turn up in memory by chance. Zeros or one repeated value could match memory that never held
    // a key.
    Bytes master(40), challenge(32);
    for (size_t i = 0; i < master.size(); ++i)
        master[i] = static_cast<uint8_t>(0x5A ^ (i * 29 + 11));
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<uint8_t>(0xC3 ^ (i * 17 + 5));
    // The mixed keys as the test expects them: master bytes 0 to 15 XOR challenge bytes 0 to 15,
    // and master bytes 24 to 39 XOR challenge bytes 16 to 31. Master bytes 16 to 23 take no part.
    Bytes mixedEnc = slice(master, 0, 16), mixedMac = slice(master, 24, 16);
    for (int i = 0; i < 16; ++i) {
        mixedEnc[i] ^= challenge[i];
        mixedMac[i] ^= challenge[16 + i];
    }
    const uint8_t counter[8] = {};
    // A plain command wrapped, so that the channel has used its keys.
    auto use = [&](NIMBASM& sm) {
        const uint8_t plain[8] = {0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3};
        uint8_t out[64];
        uint32_t n = sizeof out;
        uint8_t isoCase = 0;
        sm.EncryptApdu(plain, sizeof plain, out, &n, isoCase);
    };
    struct Case {
        const char* name;
        std::function<ObjectRemains()> run;
        std::vector<Bytes> secrets;
    };
    const std::vector<Case> cases = {
        {"keys",
         [&] {
             return RemainsOf<NIMBASM>([&](NIMBASM& sm) {
                 sm.SetMasterKeys(master.data(), 40, false);
                 use(sm);
             });
         },
         {slice(master, 0, 16), slice(master, 24, 16), slice(master, 16, 8)}},
        {"keys with challenge",
         [&] {
             return RemainsOf<NIMBASM>([&](NIMBASM& sm) {
                 sm.SetMasterKeysWithChallenge(master.data(), 40, challenge.data(), 32, false);
                 use(sm);
             });
         },
         {slice(master, 0, 16), mixedEnc, mixedMac}},
        {"talker",
         [&] {
             // Declared outside RemainsOf, so that the fake PC/SC layer outlives the talker that
             // is examined there.
             FakePcsc fake;
             return RemainsOf<PcscTalker>([&](PcscTalker& t) {
                 t.NIMBASetSecureMessagingKeysWithChallenge(master.data(), 40, challenge.data(), 32,
                                                            counter, false);
             });
         },
         {slice(master, 0, 16), mixedEnc, mixedMac}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ObjectRemains r = c.run();
        for (const Bytes& secret : c.secrets) {
            // The live half gives the dead half its meaning: if a secret could not be found while
            // the object stands, say because the key offsets had changed, its absence afterwards
            // would prove nothing.
            EXPECT_TRUE(ContainsBytes(r.live, secret))
                << "the check finds the key in a live object";
            EXPECT_FALSE(ContainsBytes(r.dead, secret)) << "key bytes left behind";
        }
    }
}
