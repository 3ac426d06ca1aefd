// Objects that held keys or message bytes leave none of them behind when destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ObjectRemains.h"
#include "TestUtil.h"
#include "crypto/Aes.h"
#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA512.h"

using namespace testutil;

TEST(Wipe, DestroyedObjectsKeepNoKeyOrMessageBytes)
{
    Bytes key = Random(32), msg = Random(100);
    // The tail of a message (100 = one block of 64 and 36 bytes) stays in a hasher's buffer
    // until it finishes; the first key words are the first words of the AES schedule.
    Bytes tail(msg.begin() + 64, msg.begin() + 80), keyHead(key.begin(), key.begin() + 16);
    const ObjectRemains aes = RemainsOf<Aes>([&](Aes& a) { a.SetKey(key.data(), 256, false); });
    struct Case {
        const char* name;
        Bytes remains;
        const Bytes& secret;
    } const cases[] = {
        {"Aes", aes.dead, keyHead},
        {"SHA1", RemainsOf<SHA1>([&](SHA1& h) { h.Update(msg.data(), msg.size()); }).dead, tail},
        {"SHA256", RemainsOf<SHA256>([&](SHA256& h) { h.Update(msg.data(), msg.size()); }).dead,
         tail},
        {"SHA512", RemainsOf<SHA512>([&](SHA512& h) { h.Update(msg.data(), 80); }).dead,
         Bytes(msg.begin(), msg.begin() + 16)},
        {"MD5", RemainsOf<MD5>([&](MD5& h) { h.Update(msg.data(), 100); }).dead, tail},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ContainsBytes(c.remains, c.secret)) << c.name << " left secret bytes behind";
    }
    // The check itself finds what it looks for in a live object.
    EXPECT_TRUE(ContainsBytes(aes.live, keyHead));
}
