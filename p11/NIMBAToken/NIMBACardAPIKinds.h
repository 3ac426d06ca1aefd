#pragma once
// The identifier kinds as the NIMBA card API tells them apart (internal to the card API).
#include <cstddef>
#include <vector>

#include "NIMBAToken/NIMBAFID.h"
#include "crypto/Wipe.h"
#include "services/ckExcept.h"
#include "token/BaseObjectId.h"

namespace NimbaKinds {

template <class T>
const T* As(const IFID& id)
{
    return dynamic_cast<const T*>(&id);
}

// A path of one element, or the MF's fixed path: the master file.
inline bool IsMFPath(const IFID& id)
{
    const PathOfShortFID* path = As<PathOfShortFID>(id);
    return path != nullptr && path->size() == 1;
}

// The identifiers that name the master file for the data-object commands.
inline bool IsMF(const IFID& id)
{
    if (As<MFFID>(id) != nullptr)
        return true;
    const PathOfShortFID* path = As<PathOfShortFID>(id);
    return path != nullptr && path->size() == 1 && (*path)[0].Id() == 0x3F00;
}

// The ids of a path as SELECT data, most significant byte first.
inline std::vector<unsigned char> PathBytes(const PathOfShortFID& path)
{
    if (path.empty())
        throw ckeFunctionFailed();
    std::vector<unsigned char> out;
    out.reserve(path.size() * 2);
    for (const ShortFID& id : path) {
        out.push_back(static_cast<unsigned char>(id.Id() >> 8));
        out.push_back(static_cast<unsigned char>(id.Id()));
    }
    return out;
}

// A key object in the DF of a path: the one kind the key-object operations take.
inline const KOInNIMBAPathFID& KeyObjectId(const IFID& id)
{
    const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(id);
    if (ko == nullptr)
        throw ckeFunctionFailed();
    return *ko;
}

// The identity of a card object.
inline const BaseObjectId& IdentityOf(const IObjectId* id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(id);
    if (base == nullptr)
        throw ckeFunctionFailed();
    return *base;
}

// Bytes wiped when they go out of scope (PIN digests, challenges, cryptograms, tickets).
template <size_t N>
struct Secret {
    unsigned char b[N] = {};
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { ZetWipe(b, N); }
};

} // namespace NimbaKinds
