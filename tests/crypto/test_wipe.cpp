// Objects that held keys or message bytes leave none of them behind when destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "TestUtil.h"
#include "crypto/Aes.h"
#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SHA512.h"

using namespace testutil;

namespace {

bool Contains(const unsigned char* hay, size_t n, const Bytes& needle)
{
    return std::search(hay, hay + n, needle.begin(), needle.end()) != hay + n;
}

// Builds T in a buffer, lets `use` work with it, destroys it and returns the buffer's bytes.
template <class T, class Use>
Bytes Remains(Use use)
{
    alignas(T) unsigned char storage[sizeof(T)];
    std::memset(storage, 0, sizeof storage);
    T* obj = new (storage) T();
    use(*obj);
    obj->~T();
    return Bytes(storage, storage + sizeof storage);
}

} // namespace

TEST(Wipe, DestroyedObjectsKeepNoKeyOrMessageBytes)
{
    Bytes key = Random(32), msg = Random(100);
    // The tail of a message (100 = one block of 64 and 36 bytes) stays in a hasher's buffer
    // until it finishes; the first key words are the first words of the AES schedule.
    Bytes tail(msg.begin() + 64, msg.begin() + 80), keyHead(key.begin(), key.begin() + 16);
    struct Case {
        const char* name;
        Bytes remains;
        const Bytes& secret;
    } const cases[] = {
        {"Aes", Remains<Aes>([&](Aes& a) { a.SetKey(key.data(), 256, false); }), keyHead},
        {"SHA1", Remains<SHA1>([&](SHA1& h) { h.Update(msg.data(), msg.size()); }), tail},
        {"SHA256", Remains<SHA256>([&](SHA256& h) { h.Update(msg.data(), msg.size()); }), tail},
        {"SHA512", Remains<SHA512>([&](SHA512& h) { h.Update(msg.data(), 80); }),
         Bytes(msg.begin(), msg.begin() + 16)},
        {"MD5", Remains<MD5>([&](MD5& h) { h.Update(msg.data(), 100); }), tail},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Contains(c.remains.data(), c.remains.size(), c.secret))
            << c.name << " left secret bytes behind";
    }
    // The check itself finds what it looks for in a live object.
    alignas(Aes) unsigned char live[sizeof(Aes)];
    Aes* a = new (live) Aes();
    a->SetKey(key.data(), 256, false);
    EXPECT_TRUE(Contains(live, sizeof live, keyHead));
    a->~Aes();
}
