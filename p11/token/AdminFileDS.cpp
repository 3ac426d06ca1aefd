// The admin files: the digital-signature key slots of the card's DS existence map, and the pair of
// admin files of a key pair.
#include <cstdio>
#include <memory>

#include "services/ckExcept.h"
#include "token/AdminFile.h"
#include "token/CacheCounter.h"
#include "token/ICardAPI.h"
#include "token/IFID.h"
#include "token/MapFile.h"

namespace {

// The DS existence map: 4-byte records (unused, the slot's object number, the container index,
// valid when not 0), at most 60.
constexpr unsigned short kDSMapBytes = 240;

// The index is printed in lowercase hex without padding, so 5 gives "kss5" and 31 gives "kss1f".
std::string KssName(unsigned int index)
{
    char text[16] = {};
    std::snprintf(text, sizeof text, "%s%x", "kss", index);
    return text;
}

} // namespace

// A forced read skips both the card check and the counter comparison; otherwise the slots are kept
// as long as the card's counter equals the one they were read under.
void CAdminFile::ReadDSExistanceMapNoLocks(bool force)
{
    if (!force)
        m_token.CheckCardUnchanged();
    unsigned long counter = 0;
    m_counter.ReadCacheCounter(counter, false);
    if (!force && m_dsRead && m_dsCounter == counter)
        return;
    // Reset leaves the ids in place, so a slot past the end of a shorter new map still has an id;
    // loops over slots must stop at m_dsCount.
    for (CDsData& slot : m_ds)
        slot.Reset();
    m_dsCount = GetDSFromCard();
    m_dsCounter = counter;
    m_dsRead = true;
}

unsigned short CAdminFile::GetDSFromCard()
{
    IFID* file = m_token.GetDSExistenceMapFile();
    if (file == nullptr)
        return 0;
    unsigned char map[kDSMapBytes] = {};
    // Passes the buffer size in and takes the number of bytes read back; the loop below relies on
    // that number.
    unsigned short length = kDSMapBytes;
    m_card.ReadBinary(*file, 0, &length, map);
    if (length > kDSMapBytes)
        length = kDSMapBytes;
    unsigned short slots = 0;
    // A 10-byte map yields three slots (offsets 0, 4 and 8); the third takes its number from byte
    // 9 and gets container 0, not valid.
    for (unsigned int off = 0; off < length && slots < kDSSlots; off += 4, ++slots) {
        // A last partial record counts, its missing bytes zero.
        const unsigned char number = off + 1 < length ? map[off + 1] : 0;
        const unsigned char container = off + 2 < length ? map[off + 2] : 0;
        const bool valid = off + 3 < length && map[off + 3] != 0;
        const std::string name = m_type == TOKEN_OBJECT_PRIVATE_KEY ? KssName(container) : "";
        // The slot deletes its former id here, so a pointer got from GetId or CreateDS must not be
        // used after the map is read again.
        m_ds[slots].Set(new BaseObjectId(number, IObjectId::SCOPE_DS, name), container, valid);
    }
    return slots;
}

IObjectId* CAdminFile::CreateDS(unsigned int slot, const CK_ATTRIBUTE* templ, bool exchange,
                                unsigned short keyBits, bool withContainer)
{
    if (slot >= kDSSlots)
        return nullptr;
    CDsData& ds = m_ds[slot];
    BaseObjectId* id = ds.GetId();
    // Only a slot that has been read from the map and is not in use can be claimed.
    if (id == nullptr || ds.IsValid())
        return nullptr;
    const unsigned short number = id->GetId();
    // The slot's number decides the key size: number 40 takes a 2048-bit key and refuses a
    // 1024-bit one.
    if (!((keyBits == 1024 && number <= 31) || (keyBits == 2048 && number > 32)))
        return nullptr;
    if (withContainer) {
        CMapFile* map = m_token.GetMapFile();
        if (map == nullptr)
            return nullptr;
        // The slot is marked only after the insertion, so an exception leaves it free and
        // BeginCreateNoLocks goes on to an ordinary index.
        std::unique_ptr<IFID> fid(map->InsertPrivateKey(templ, exchange, keyBits, 1, false));
        // The low five bits of the file id are the container index: an id ending in 0x25 gives 5.
        const unsigned char index =
            static_cast<unsigned char>(dynamic_cast<ShortFID&>(*fid).Id() & 0x1F);
        ds.Set(index, true);
        if (m_type == TOKEN_OBJECT_PRIVATE_KEY)
            id->SetFileName(KssName(index));
    } else {
        ds.Set(CDsData::kNoContainer, true);
        if (m_type == TOKEN_OBJECT_PRIVATE_KEY)
            id->SetFileName("");
    }
    return id;
}

void CAdminFile::DeleteDS(IObjectId& id)
{
    // Equal compares the file name too, so the id must carry the name the slot has now. The slot
    // keeps its id, which lets CreateDS claim it again.
    for (CDsData& slot : m_ds)
        if (slot.GetId() != nullptr && slot.GetId()->Equal(id))
            slot.Reset();
}

void CKeyPairAdminFiles::BeginCreateNoLocks(IObjectId::ObjectScope_t scope1, BaseObjectId& id1,
                                            IObjectId::ObjectScope_t scope2, BaseObjectId& id2,
                                            const CK_ATTRIBUTE* templ, const CK_ATTRIBUTE* templ2,
                                            bool exchange, unsigned short keyBits,
                                            unsigned long& counter)
{
    // Without room for the public key the private key's directory is left as it is.
    IObjectId* made =
        m_second.BeginCreateNoLocks(scope1, nullptr, nullptr, false, 0, counter, false);
    if (made == nullptr)
        return;
    id1 = dynamic_cast<BaseObjectId&>(*made);
    try {
        made = m_first.BeginCreateNoLocks(scope2, templ, templ2, exchange, keyBits, counter, false);
    } catch (...) {
        // The public key's id goes back: the caller learns of no reservation.
        try {
            // The undo raises the card counter once more, into a local the caller never sees; its
            // own failure is swallowed so that the first exception is the one rethrown.
            unsigned long raised = 0;
            m_second.BeginRemoveNoLocks(scope1, nullptr, id1, raised);
        } catch (...) {
        }
        id1 = BaseObjectId(0, scope1, "");
        throw;
    }
    if (made != nullptr)
        id2 = dynamic_cast<BaseObjectId&>(*made);
}

void CKeyPairAdminFiles::ReadDSExistanceMapNoLocks(bool force)
{
    // Each admin file keeps its own slots and counter, so both must read the map.
    m_first.ReadDSExistanceMapNoLocks(force);
    m_second.ReadDSExistanceMapNoLocks(force);
}
