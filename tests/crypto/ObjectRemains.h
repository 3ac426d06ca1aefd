#pragma once
// What an object leaves in its storage, for the tests that destroyed objects keep no secret:
// the object is built in a buffer of its own, used, and destroyed, and the buffer's bytes are
// taken while it lived and after its destructor ran.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

struct ObjectRemains {
    std::vector<uint8_t> live, dead;
};

// Builds T in a zeroed buffer and lets `use` work with it before it is destroyed.
template <class T, class Use>
ObjectRemains RemainsOf(Use use)
{
    alignas(T) unsigned char storage[sizeof(T)];
    std::memset(storage, 0, sizeof storage);
    T* obj = new (storage) T();
    use(*obj);
    ObjectRemains r;
    r.live.assign(storage, storage + sizeof storage);
    obj->~T();
    r.dead.assign(storage, storage + sizeof storage);
    return r;
}

inline bool ContainsBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
