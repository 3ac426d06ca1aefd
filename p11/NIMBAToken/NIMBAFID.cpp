// Construction and comparison of the NIMBA identifier kinds.
#include "NIMBAToken/NIMBAFID.h"

namespace {

// The right-hand side as the comparison class T, or null when it is not one.
template <typename T>
const T* As(const IFID& other)
{
    // The cast also accepts derived classes, so a P11FID equals a plain path with the same ids.
    // The pointer form yields null for a foreign kind instead of throwing.
    return dynamic_cast<const T*>(&other);
}

bool SamePath(const PathOfShortFID& a, const PathOfShortFID& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// The flag is kept apart from the text because a null pointer and "" both leave m_name empty.
StringFID::StringFID(const char* name) : m_hasName(name != nullptr)
{
    if (name != nullptr) {
        m_name = name;
    }
}

bool StringFID::operator==(const IFID& other) const
{
    const StringFID* name = As<StringFID>(other);
    if (name == nullptr || name->m_hasName != m_hasName) {
        return false;
    }
    // Two identifiers without a name reach this line with empty texts and are equal.
    return name->m_name == m_name;
}

StringFID::operator char*()
{
    // The pointer leads into the identifier's own string, so writing through it changes the name;
    // Length() stays the same even if a NUL is written earlier.
    return m_hasName ? &m_name[0] : nullptr;
}

StringFID::operator unsigned char*()
{
    return reinterpret_cast<unsigned char*>(static_cast<char*>(*this));
}

bool MFFID::operator==(const IFID& other) const
{
    // There is no state to compare, so any two of this kind are equal. A NIMBAMFFID is a path and
    // not an MFFID, so it does not match.
    return As<MFFID>(other) != nullptr;
}

PathOfShortFID::PathOfShortFID(std::initializer_list<unsigned short> ids)
{
    reserve(ids.size());
    for (unsigned short id : ids) {
        emplace_back(id);
    }
}

bool PathOfShortFID::operator==(const IFID& other) const
{
    const PathOfShortFID* path = As<PathOfShortFID>(other);
    return path != nullptr && SamePath(*this, *path);
}

// The braces select the initializer-list constructor, which appends the ids in order from the
// master file downwards.
NIMBAMFFID::NIMBAMFFID() : PathOfShortFID{0x3F00} {}
P11FID::P11FID() : PathOfShortFID{0x3F00, 0x3000} {}
PublicFID::PublicFID() : PathOfShortFID{0x3F00, 0x3000, 0x3001} {}
PrivateFID::PrivateFID() : PathOfShortFID{0x3F00, 0x3000, 0x3002} {}
MDFID::MDFID() : PathOfShortFID{0x3F00, 0x3000, 0x3003} {}
SSCDFID::SSCDFID() : PathOfShortFID{0x3F00, 0x3000, 0x3004} {}

KOInNIMBAPathFID::KOInNIMBAPathFID(const PathOfShortFID& path, unsigned char keyObject)
    : m_path(path), m_keyObject(keyObject)
{}

bool KOInNIMBAPathFID::operator==(const IFID& other) const
{
    const KOInNIMBAPathFID* ko = As<KOInNIMBAPathFID>(other);
    // The path members are compared directly by SamePath, so only the outer identifier needs the
    // cast.
    return ko != nullptr && SamePath(m_path, ko->m_path) && m_keyObject == ko->m_keyObject;
}

NameInNIMBAPathFID::NameInNIMBAPathFID(const PathOfShortFID& path, const char* name)
    : m_path(path), m_name(name)
{}

bool NameInNIMBAPathFID::operator==(const IFID& other) const
{
    const NameInNIMBAPathFID* named = As<NameInNIMBAPathFID>(other);
    // The names compare by StringFID's rule: two absent names match, but an absent name and "" do
    // not.
    return named != nullptr && SamePath(m_path, named->m_path) && m_name == named->m_name;
}

FidInNIMBAPathFID::FidInNIMBAPathFID(const PathOfShortFID& path, unsigned short fileId)
    : m_path(path), m_fileId(fileId)
{}

bool FidInNIMBAPathFID::operator==(const IFID& other) const
{
    const FidInNIMBAPathFID* file = As<FidInNIMBAPathFID>(other);
    return file != nullptr && SamePath(m_path, file->m_path) && m_fileId == file->m_fileId;
}

FidAndNameInNIMBAPathFID::FidAndNameInNIMBAPathFID(const PathOfShortFID& path,
                                                   unsigned short fileId, const char* name)
    : m_path(path), m_fileId(fileId), m_name(name)
{}

bool FidAndNameInNIMBAPathFID::operator==(const IFID& other) const
{
    const FidAndNameInNIMBAPathFID* file = As<FidAndNameInNIMBAPathFID>(other);
    // All three parts must agree. A FidInNIMBAPathFID with the same path and id is still unequal,
    // since neither class derives from the other.
    return file != nullptr && SamePath(m_path, file->m_path) && m_fileId == file->m_fileId &&
           m_name == file->m_name;
}
