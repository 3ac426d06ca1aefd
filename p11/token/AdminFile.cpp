// The admin files: object ids, the lists of the two DFs and the shared directory they come from.
#include "token/AdminFile.h"

#include <cstdio>
#include <cstring>

#include "services/Logger.h"
#include "services/ckExcept.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"
#include "token/IFID.h"

// Both lists get their full length at once, with null entries, and are then addressed by file
// index. The slots keep a way back to this object.
CAdminFile::CAdminFile(IAdminFileToken& token, ICardAPI& card, CCacheCounter& counter,
                       CFSTokenSharedMemory& block, ObjectType_t type)
    : m_token(token), m_card(card), m_counter(counter), m_block(block), m_type(type),
      m_publicList(kListSize), m_privateList(kListSize)
{
    for (CDsData& slot : m_ds)
        slot.SetParent(this);
}

CAdminFile::~CAdminFile() = default;

// Clears only what this object has built. The shared directory stays, so the next read can fill
// the lists from it without reading the card's directory, provided the counter still matches.
void CAdminFile::Reset()
{
    m_publicRead = m_privateRead = m_dsRead = false;
    m_publicCounter = m_privateCounter = m_dsCounter = 0;
    for (auto& id : m_publicList)
        id.reset();
    for (auto& id : m_privateList)
        id.reset();
    m_dsCount = 0;
    for (CDsData& slot : m_ds)
        slot.Reset();
}

std::vector<std::unique_ptr<IObjectId>>& CAdminFile::List(IObjectId::ObjectScope_t scope)
{
    return scope == IObjectId::SCOPE_PRIVATE ? m_privateList : m_publicList;
}

unsigned long& CAdminFile::CounterOf(IObjectId::ObjectScope_t scope)
{
    if (scope == IObjectId::SCOPE_DS)
        return m_dsCounter;
    return scope == IObjectId::SCOPE_PRIVATE ? m_privateCounter : m_publicCounter;
}

// Reads nothing itself: the list is as the last read left it, and unused positions are null. The
// maker's files share the public list. Other scopes have no list here and give null.
const std::vector<std::unique_ptr<IObjectId>>*
CAdminFile::GetFileContents(IObjectId::ObjectScope_t scope)
{
    if (scope == IObjectId::SCOPE_PRIVATE)
        return &m_privateList;
    if (scope == IObjectId::SCOPE_PUBLIC || scope == IObjectId::SCOPE_KORVEL)
        return &m_publicList;
    return nullptr;
}

CAdminSharedMemory* CAdminFile::GetSMAdmin(IObjectId::ObjectScope_t scope)
{
    CSharedMemoryForDF& df =
        scope == IObjectId::SCOPE_PRIVATE ? m_block.m_privateDF : m_block.m_publicDF;
    return df[m_type];
}

void CAdminFile::PrintAdmin(CAdminSharedMemory* admin, char* title)
{
    if (admin == nullptr || g_debuglogger == nullptr || g_loggerpid == nullptr)
        return;
    *g_debuglogger << *g_loggerpid << (title ? title : "")
                   << " admin->m_cacheCounter = " << admin->m_cacheCounter;
    *g_debuglogger << *g_loggerpid
                   << " admin->m_initedFromCard = " << static_cast<int>(admin->m_initedFromCard);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(admin->m_ids);
    const size_t size = sizeof admin->m_ids;
    for (size_t line = 0; line < size; line += 16) {
        // Sixteen bytes at three characters each, plus the end mark.
        char text[16 * 3 + 1];
        size_t used = 0;
        for (size_t i = line; i < line + 16 && i < size; ++i)
            used += static_cast<size_t>(
                std::snprintf(text + used, sizeof text - used, "%02X ", bytes[i]));
        *g_debuglogger << *g_loggerpid << text;
    }
}

void CAdminFile::PrintFileContents(IObjectId::ObjectScope_t scope)
{
    char title[] = " CAdminFile::PrintFileContents";
    PrintAdmin(GetSMAdmin(scope), title);
}

// The caller owns the copy. An id that is not a BaseObjectId makes the cast throw std::bad_cast.
IObjectId* CAdminFile::ObjectIdClone(IObjectId& id)
{
    return new BaseObjectId(dynamic_cast<BaseObjectId&>(id));
}

// The low bits are the index, the type lies above them and bit 15 marks the maker's area, so index
// 3 there gives 0x8003 combined with the type.
IObjectId* CAdminFile::ObjectIdFromIndex(unsigned int index, IObjectId::ObjectScope_t scope)
{
    const unsigned short number = static_cast<unsigned short>(
        index | m_type | (scope == IObjectId::SCOPE_KORVEL ? 0x8000 : 0));
    return new BaseObjectId(number, scope, "");
}

IObjectId* CAdminFile::ObjectIdFromObjectInfo(const ObjectInfo& entry,
                                              IObjectId::ObjectScope_t scope)
{
    // The stored name has no end mark, so its length decides; a length beyond the field is held to
    // the field's size.
    const size_t length =
        entry.m_nameLen <= sizeof entry.m_name ? entry.m_nameLen : sizeof entry.m_name;
    return new BaseObjectId(entry.m_fid, scope,
                            std::string(reinterpret_cast<const char*>(entry.m_name), length));
}

IObjectId* CAdminFile::ObjectIdFromFID(IFID& fid, IObjectId::ObjectScope_t scope,
                                       const char* prefix, const char* format)
{
    // Only the low five bits go into the name: a file id ending in 0x23 is given the number 3. The
    // format must take a string and then an unsigned number.
    const unsigned short number = dynamic_cast<ShortFID&>(fid).Id();
    std::string name;
    if (prefix != nullptr && format != nullptr) {
        char text[32] = {};
        std::snprintf(text, sizeof text, format, prefix, number & 0x1Fu);
        name = text;
    }
    return new BaseObjectId(number, scope, name);
}

unsigned int CAdminFile::ObjectIdToIndex(IObjectId& id)
{
    return dynamic_cast<BaseObjectId&>(id).GetId() & 0xFFu;
}

// Takes a file id apart: bits 8 to 14 choose the type's table, the low seven bits the position in
// it. Bit 15 plays no part in the choice, so 0x0203 and 0x8203 would land in the same entry and
// the later one would stay. An id outside the type range or with bit 7 set is refused and leaves
// the table as it was.
bool CAdminFile::EnterListedFile(CSharedMemoryForDF& table, unsigned short fid,
                                 const unsigned char* name, unsigned int nameLength)
{
    const unsigned int type = fid & 0x7F00u;
    if (type < TOKEN_OBJECT_PUBLIC_KEY || type > TOKEN_OBJECT_DATA || (fid & 0x80u) != 0)
        return false;
    ObjectInfo& slot = table[static_cast<TokenObjectType_t>(type)]->m_ids[fid & 0x7Fu];
    slot.Reset();
    slot.m_fid = fid;
    const unsigned int length = nameLength < sizeof slot.m_name ? nameLength : sizeof slot.m_name;
    if (name != nullptr && length != 0)
        std::memcpy(slot.m_name, name, length);
    slot.m_nameLen = static_cast<unsigned char>(name != nullptr ? length : 0);
    return true;
}

// Works in two steps. The shared directory is read from the card only when its counter differs
// from the card's; this object's list is rebuilt only when it was never built or its own counter
// differs. With the card at 7 and the directory at 6 both are renewed; if another process has
// already brought the directory to 7, only the list is.
void CAdminFile::ReadFileContentsNoLocks(IObjectId::ObjectScope_t scope)
{
    m_token.CheckCardUnchanged();
    if (scope == IObjectId::SCOPE_KORVEL)
        scope = IObjectId::SCOPE_PUBLIC;
    CSharedMemoryForDF& df =
        scope == IObjectId::SCOPE_PUBLIC ? m_block.m_publicDF : m_block.m_privateDF;
    unsigned long counter = 0;
    m_counter.ReadCacheCounter(counter, false);
    // The test looks at this type alone, but the reset and the read cover the whole DF. The
    // counter is handed over last, so a read that throws does not reach that step.
    if (!df[m_type]->IsCurrent(counter)) {
        df.Reset();
        GetAdminIdsInDir(scope, df);
        df.InitFromCard(counter);
    }
    const IObjectId::ObjectScope_t listScope =
        scope == IObjectId::SCOPE_PUBLIC ? IObjectId::SCOPE_PUBLIC : IObjectId::SCOPE_PRIVATE;
    bool& built = listScope == IObjectId::SCOPE_PUBLIC ? m_publicRead : m_privateRead;
    unsigned long& listCounter = CounterOf(listScope);
    if (built && listCounter == counter)
        return;
    std::vector<std::unique_ptr<IObjectId>>& list = List(listScope);
    const CAdminSharedMemory* admin = df[m_type];
    for (unsigned int i = 0; i < kListSize; ++i) {
        // A file id of zero marks an unused entry; resetting the position also drops the id of a
        // file that has since gone.
        if (admin->m_ids[i].m_fid != 0)
            list[i].reset(ObjectIdFromObjectInfo(admin->m_ids[i], scope));
        else
            list[i].reset();
    }
    listCounter = counter;
    built = true;
}

// The result is ordered: maker's ids, public, private, then digital-signature ids. All are copies
// the caller must delete, so a later rebuild of the lists does not touch them.
std::vector<IObjectId*> CAdminFile::GetIdListNoLocks(IObjectId::ObjectScope_t scope, bool withDS)
{
    std::vector<std::unique_ptr<IObjectId>> out;
    // The maker's ids are kept in the public list, yet a private search for keys or certificates
    // must return them too. That is why such a search also reads the public DF.
    const bool makers =
        scope == IObjectId::SCOPE_KORVEL ||
        ((scope == IObjectId::SCOPE_PRIVATE || scope == IObjectId::SCOPE_ALL) &&
         (m_type == TOKEN_OBJECT_PRIVATE_KEY || m_type == TOKEN_OBJECT_X509_CERTIFICATE)) ||
        (scope == IObjectId::SCOPE_PUBLIC && m_type == TOKEN_OBJECT_X509_CERTIFICATE);
    const bool publics = scope == IObjectId::SCOPE_PUBLIC || scope == IObjectId::SCOPE_ALL;
    if (makers || publics)
        ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    if (makers)
        for (auto& id : m_publicList)
            if (id && id->IsKorvel())
                out.emplace_back(ObjectIdClone(*id));
    if (publics)
        for (auto& id : m_publicList)
            if (id && !id->IsKorvel())
                out.emplace_back(ObjectIdClone(*id));
    if (scope == IObjectId::SCOPE_PRIVATE || scope == IObjectId::SCOPE_ALL) {
        ReadFileContentsNoLocks(IObjectId::SCOPE_PRIVATE);
        for (auto& id : m_privateList)
            if (id)
                out.emplace_back(ObjectIdClone(*id));
    }
    if (withDS && (scope == IObjectId::SCOPE_PRIVATE || scope == IObjectId::SCOPE_ALL ||
                   scope == IObjectId::SCOPE_DS)) {
        ReadDSExistanceMapNoLocks(false);
        if (m_type == TOKEN_OBJECT_PRIVATE_KEY)
            for (unsigned int i = 0; i < m_dsCount && i < kDSSlots; ++i)
                if (m_ds[i].GetId() != nullptr && m_ds[i].IsValid())
                    out.emplace_back(ObjectIdClone(*m_ds[i].GetId()));
    }
    std::vector<IObjectId*> ids;
    // Room is made first, so that no push_back can throw once an id has been released from its
    // owner.
    ids.reserve(out.size());
    for (auto& id : out)
        ids.push_back(id.release());
    return ids;
}

std::vector<IObjectId*> CAdminFile::GetCertIdListNoLocks(const std::string& name)
{
    std::vector<IObjectId*> ids;
    // Other names end here, before the card is asked for anything.
    if (name.size() < 3 || (name.compare(0, 3, "ksc") != 0 && name.compare(0, 3, "kxc") != 0))
        return ids;
    ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    std::vector<std::unique_ptr<IObjectId>> out;
    // The whole name must match, and every entry that bears it is returned.
    for (auto& id : m_publicList)
        if (id && dynamic_cast<BaseObjectId&>(*id).GetFileName() == name)
            out.emplace_back(ObjectIdClone(*id));
    for (auto& id : out)
        ids.push_back(id.release());
    return ids;
}
