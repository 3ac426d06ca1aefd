// CBaseToken: token objects changed, deleted and listed. An update rewrites the whole object file
// from a shadow copy: in one atomic card command for a small file, through the area's backup file
// for a large one, so that an interruption leaves either the old file or a complete backup that
// the next access of the area writes back. A deletion marks the object file as deleted first,
// then removes its card key and the file: once the mark is on the card the object is gone for
// every reader, whatever command of the deletion the card misses afterwards.
#include <cstring>
#include <memory>

#include "services/Logger.h"
#include "services/WipedBytes.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ISession.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/MapFile.h"
#include "token/ObjectFileImage.h"

namespace {

// Object files from this size on are rewritten through the backup file.
constexpr unsigned long kBackupRouteSize = 3001;
constexpr unsigned short kBackupHeaderSize = 20;
constexpr unsigned int kBackupNameSize = 17;
constexpr unsigned long kMaxDSLabel = 64;
constexpr unsigned long kMaxDSId = 40;

// The step under the reader's lock, unless the caller holds it already.
template <typename F>
void UnderReaderLock(ISlot& slot, bool held, F step)
{
    ISharedMemory* block = slot.SharedMemory();
    if (block == nullptr || held) {
        step();
        return;
    }
    CLocker hold(block);
    step();
}

// UnverifyTheToken on every way out of an operation that verified the token for it.
class CUnverifyAtEnd {
public:
    CUnverifyAtEnd(CBaseToken& token, bool active) : m_token(token), m_active(active)
    {
        if (m_active)
            m_token.VerifyTheToken();
    }
    ~CUnverifyAtEnd()
    {
        if (m_active) {
            try {
                m_token.UnverifyTheToken();
            } catch (...) {
            }
        }
    }
    CUnverifyAtEnd(const CUnverifyAtEnd&) = delete;
    CUnverifyAtEnd& operator=(const CUnverifyAtEnd&) = delete;

private:
    CBaseToken& m_token;
    bool m_active;
};

// The reader's shared block locked (LockSM) until the scope ends.
class CSlotSMLock {
public:
    explicit CSlotSMLock(ISlot& slot) : m_slot(slot) { m_slot.LockSM(); }
    ~CSlotSMLock() { Unlock(); }
    void Unlock()
    {
        if (m_locked) {
            m_locked = false;
            m_slot.UnlockSM();
        }
    }
    CSlotSMLock(const CSlotSMLock&) = delete;
    CSlotSMLock& operator=(const CSlotSMLock&) = delete;

private:
    ISlot& m_slot;
    bool m_locked = true;
};

unsigned char* ValueBytes(const CAttribute* a)
{
    return a != nullptr ? static_cast<unsigned char*>(a->pValue) : nullptr;
}

unsigned int ValueLength(const CAttribute* a)
{
    return a != nullptr && a->pValue != nullptr ? static_cast<unsigned int>(a->ulValueLen) : 0;
}

// The shadow copy takes every attribute of the object as it is, with what the card file keeps
// of it.
void CopyAttributes(const IPKCSObject& from, IPKCSObject& to)
{
    for (const auto& entry : from) {
        const CAttribute* source = entry.second;
        CAttribute* target = to.GetAttribute(entry.first);
        if (source == nullptr || target == nullptr)
            throw ckeGeneralError();
        target->SetMaximumLength(source->MaximumLength());
        target->SetValue(source->pValue, source->ulValueLen);
        target->SetMaximumLength(source->MaximumLength() > target->MaximumLength()
                                     ? source->MaximumLength()
                                     : target->MaximumLength());
        target->SetFlagByte(static_cast<unsigned char>(source->AccessFlags() & 0xFF));
        target->SetStoreInFile(source->StoreInFile());
        target->SetRecordOffset(source->RecordOffset());
        target->SetRecordRoom(source->RecordRoom());
    }
}

// Where the records of the rewritten file lie now: a later in-place update of one attribute
// writes into them.
void TakeRecordPlaces(const IPKCSObject& written, IPKCSObject& obj)
{
    for (const auto& entry : written) {
        CAttribute* target = obj.GetAttribute(entry.first);
        if (target == nullptr || entry.second == nullptr)
            continue;
        target->SetRecordOffset(entry.second->RecordOffset());
        target->SetRecordRoom(entry.second->RecordRoom());
    }
}

unsigned long KeyKindOf(const IPKCSObject& obj)
{
    return obj.GetAttribute(CKA_EC_POINT) != nullptr || obj.GetAttribute(CKA_EC_PARAMS) != nullptr
               ? KEY_KIND_EC
               : KEY_KIND_RSA;
}

} // namespace

void CBaseToken::SetAttributes(IPKCSObject* obj, unsigned long mapFileHandle,
                               const CK_ATTRIBUTE* templ, unsigned long count,
                               IObjectFactory& factory)
{
    if (obj == nullptr || obj->TokenId() == nullptr)
        throw ckeGeneralError();
    if (templ == nullptr && count != 0)
        throw ckeArgumentsBad();
    const BaseObjectId id(ObjectIdOf(*obj->TokenId()));
    CUnverifyAtEnd verified(*this, id.IsDS() || id.IsPrivate());

    bool idChange = false;
    bool labelOrId = true;
    for (unsigned long i = 0; i < count; ++i) {
        if (templ[i].type == CKA_ID) {
            idChange = true;
            labelOrId = labelOrId && templ[i].ulValueLen <= kMaxDSId;
        } else if (templ[i].type == CKA_LABEL) {
            labelOrId = labelOrId && templ[i].ulValueLen <= kMaxDSLabel;
        } else {
            labelOrId = false;
        }
    }
    const ObjectType_t type = obj->TokenType();
    const bool dsKey = id.IsDS() && type == TOKEN_OBJECT_PRIVATE_KEY;
    // A signature key keeps everything but its id and label.
    if (dsKey && !labelOrId) {
        obj->SetValid(true);
        throw ckeAttributeReadOnly();
    }

    std::unique_ptr<CPKCSObject> copy(factory.GetNewObject(type, this, KeyKindOf(*obj)));
    if (!copy)
        throw ckeGeneralError();
    CopyObjectVersion(obj, copy.get());
    copy->SetIsPublic(obj->IsPublic());
    copy->SetTokenId(*new BaseObjectId(id));
    CopyAttributes(*obj, *copy);
    const unsigned long newSize = GetEnlargedFileSize(copy.get(), templ, count);
    if (!dsKey && m_pCardAPI->GetFreeContigMemory() < newSize) {
        obj->SetValid(true);
        throw ckeDeviceMemory();
    }

    UnderReaderLock(m_slot, ReaderLockHeldHere(), [&] { EraseObjectHash(obj); });
    BeginObjectUpdating(obj, true);

    if (!dsKey) {
        OSServices::WipedBytes image(ObjectFileImage::kMaxFileSize, 0);
        unsigned short len = static_cast<unsigned short>(image.size());
        ShortFID imageId(id.GetId());
        DumpWEFObjectAndCalculateHash(imageId, copy.get(), image.data(), &len, nullptr, nullptr);
        if (len == 0)
            throw ckeGeneralError();
        if (newSize < kBackupRouteSize) {
            // The file lies in the DF of the object's area: a protected object marked private
            // still lies in the public DF.
            std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
            if (!file)
                throw ckeGeneralError();
            m_pCardAPI->UpdateBinaryAtomically(*file, 0, len, image.data());
        } else {
            std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
            if (!file)
                throw ckeGeneralError();
            char name[kBackupNameSize + 1] = {};
            unsigned int nameLen = kBackupNameSize;
            BaseObjectId named(id);
            GetFileName(*file, name, nameLen, &named);
            if (nameLen > kBackupNameSize)
                nameLen = kBackupNameSize;
            std::unique_ptr<IEFAccessCondition> ac(GetFileAc(*file));
            std::unique_ptr<IFID> backupNumber(GetBackupId(ac.get()));
            const ShortFID* number = dynamic_cast<const ShortFID*>(backupNumber.get());
            if (!ac || number == nullptr)
                throw ckeGeneralError();
            std::unique_ptr<IFID> backup(GetFIDFromObjectId(id, number->Id(), false));
            if (!backup)
                throw ckeGeneralError();
            if (len + kBackupHeaderSize > 0xFFFF)
                throw ckeDeviceMemory();

            m_pCardAPI->CreateBinary(*backup, static_cast<unsigned short>(len + kBackupHeaderSize),
                                     *ac);
            unsigned char header[kBackupHeaderSize] = {};
            header[1] = static_cast<unsigned char>(id.GetId() >> 8);
            header[2] = static_cast<unsigned char>(id.GetId());
            std::memcpy(header + 3, name, nameLen);
            m_pCardAPI->UpdateBinary(*backup, 0, kBackupHeaderSize, header, false);
            m_pCardAPI->UpdateBinary(*backup, kBackupHeaderSize, len, image.data(), false);
            const unsigned char complete = 0x01;
            m_pCardAPI->UpdateBinary(*backup, 0, 1, &complete, false);

            m_pCardAPI->DeleteFile(*file);
            std::unique_ptr<IFID> created(GetFIDFromObjectId(
                id, id.GetId(),
                nameLen != 0 ? reinterpret_cast<const unsigned char*>(name) : nullptr));
            if (!created)
                throw ckeGeneralError();
            m_pCardAPI->CreateBinary(*created, len, *ac);
            m_pCardAPI->UpdateBinary(*file, 0, len, image.data(), false);
            m_pCardAPI->DeleteFile(*backup);
        }
    } else {
        // A signature key has no object file: its description file carries the id and label.
        unsigned long counter = 0;
        ReadCacheCounter(counter, false);
        std::unique_ptr<IFID> hpkc(
            GetHPKCSFID(static_cast<unsigned short>(0x8600 | id.GetId()), true, ""));
        std::unique_ptr<IEFAccessCondition> ac(
            CreateEFAccessCondition(IEFAccessCondition::EF_FIRST_FREE_USER));
        if (!hpkc || !ac)
            throw ckeGeneralError();
        const CAttribute* newId = copy->GetAttribute(CKA_ID);
        const CAttribute* label = copy->GetAttribute(CKA_LABEL);
        const CAttribute* modulus = copy->GetAttribute(CKA_MODULUS);
        const CAttribute* exponent = copy->GetAttribute(CKA_PUBLIC_EXPONENT);
        m_pCardAPI->UpdateHPKCAtomically(
            *hpkc, static_cast<unsigned int>(counter), ValueBytes(newId), ValueLength(newId),
            ValueBytes(label), ValueLength(label), ValueBytes(modulus), ValueLength(modulus),
            ValueBytes(exponent), ValueLength(exponent), *ac, true);
    }

    for (unsigned long i = 0; i < count; ++i) {
        CAttribute* attribute = obj->GetAttribute(templ[i].type);
        if (attribute == nullptr)
            throw ckeAttributeTypeInvalid();
        obj->SetAttributeValue(attribute, this, templ[i].pValue, templ[i].ulValueLen, false, false,
                               false);
    }
    if (!dsKey)
        TakeRecordPlaces(*copy, *obj);
    copy.reset();
    EndObjectUpdating(obj, true, 0);
    UnderReaderLock(m_slot, ReaderLockHeldHere(),
                    [&] { WriteObjectToFileAndHashToCard(obj, true, true); });

    // A private key's container in the map carries its id.
    // The caller holds the token's object collection (it looked the key up through it) and, taken
    // before the key, the map object's lock: the map object is used here without locking it
    // again, which would come after the token lock and against the lock order.
    if (idChange && type == TOKEN_OBJECT_PRIVATE_KEY && m_pMapFile != nullptr) {
        IPKCSObject* mapObject = mapFileHandle != 0 ? RefreshHeldMapObject(mapFileHandle) : nullptr;
        try {
            if (mapObject != nullptr) {
                const CAttribute* value = mapObject->GetAttribute(CKA_VALUE);
                m_pMapFile->SetData(ValueBytes(value), ValueLength(value));
            }
            m_pMapFile->ChangeToNewId(&obj->GetAttribute(CKA_ZET_FILE_NAME)->ckAttrib(),
                                      &obj->GetAttribute(CKA_ID)->ckAttrib());
            if (mapObject != nullptr) {
                unsigned long counter = 0;
                ReadCacheCounter(counter, false);
                UpdateMapFileObject(mapObject, factory, counter, false);
            }
        } catch (...) {
            m_pMapFile->ClearContents();
            throw;
        }
        m_pMapFile->ClearContents();
    }
}

void CBaseToken::DeleteObject(unsigned long mapFileHandle, IObjectFactory& factory,
                              IPKCSObject* obj)
{
    CheckForTokenAccessibility();
    if (obj == nullptr || obj->TokenId() == nullptr)
        throw ckeArgumentsBad();
    const ObjectType_t type = obj->TokenType();
    if (type == 0 || (type & 0xF) != 0 || type > 0x700)
        throw ckeArgumentsBad();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();

    // The caller locked the map object before the token lock.
    IPKCSObject* mapObject = mapFileHandle != 0 ? RefreshHeldMapObject(mapFileHandle) : nullptr;
    auto releaseMap = [&] {
        if (m_pMapFile != nullptr)
            m_pMapFile->ClearContents();
    };
    try {
        if (mapObject != nullptr && m_pMapFile != nullptr) {
            const CAttribute* value = mapObject->GetAttribute(CKA_VALUE);
            m_pMapFile->SetData(ValueBytes(value), ValueLength(value));
        }
        BaseObjectId id(ObjectIdOf(*obj->TokenId()));
        const bool ds = id.IsDS();
        const bool isKey = IsKeyObjectType(type);
        unsigned long counter = 0;
        {
            CSlotSMLock sm(m_slot);
            if (obj->IsKorvelProtected())
                RecoverKorvelObjectUpdating();
            else if (obj->IsPrivate())
                RecoverPrivateObjectUpdating();
            else
                RecoverPublicObjectUpdating();

            // The object file is marked first: from then on no reader shows it, and a reader
            // that finds the mark takes away what an interrupted deletion left
            // (BaseTokenLeftovers.cpp). Its card key goes next: while the mark cannot be written
            // the object stays, whole and usable. A key already missing counts as deleted.
            const bool dsPrivateKey = ds && type == TOKEN_OBJECT_PRIVATE_KEY;
            // A host copy is taken only while the card keeps its hash: without it the next
            // reader reads the card file, and its mark.
            EraseObjectHash(obj);
            if (!dsPrivateKey)
                SetObjectValidity(type, id, ObjectFileImage::kMarkDeleting);
            if (!ds && isKey) {
                ShortFID objectFile(id.GetId());
                std::unique_ptr<IFID> key(GetFIDFromObjectId(id, WEF2IEF(objectFile), true));
                if (!key)
                    throw ckeGeneralError();
                try {
                    m_pCardAPI->DeleteFile(*key);
                } catch (const ckExcept&) {
                    if (!LastCardErrorWasFileNotFound()) {
                        // The key stays: so does the object, whole, when the card takes its
                        // mark back (a card gone keeps the mark, and the next reader removes
                        // both).
                        try {
                            SetObjectValidity(type, id, ObjectFileImage::kMarkValid);
                        } catch (...) {
                        }
                        throw;
                    }
                }
            }

            IObjectId::ObjectScope_t area = IObjectId::SCOPE_PRIVATE;
            if (ds)
                area = IObjectId::SCOPE_DS;
            else if (obj->IsKorvelProtected())
                area = IObjectId::SCOPE_KORVEL;
            else if (obj->IsPublic())
                area = IObjectId::SCOPE_PUBLIC;
            const CAttribute* fileName = obj->GetAttribute(CKA_ZET_FILE_NAME);
            admin->BeginRemoveNoLocks(area, fileName != nullptr ? &fileName->ckAttrib() : nullptr,
                                      id, counter);

            if (!ds) {
                std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
                if (file) {
                    try {
                        m_pCardAPI->DeleteFile(*file);
                    } catch (...) {
                        // Marked as deleted above: the object is gone for every reader, and
                        // the next reader that lists the file removes it.
                    }
                }
            }
            if (dsPrivateKey) {
                const CDsData* entries = admin->GetDSExistMapContents();
                const unsigned short n = admin->GetDSExistMapSize();
                std::vector<unsigned char> map(4u * n, 0);
                for (unsigned short i = 0; i < n && i < CAdminFile::kDSSlots; ++i) {
                    const BaseObjectId* key = entries[i].GetId();
                    map[4u * i + 1] = key != nullptr ? static_cast<unsigned char>(key->GetId()) : 0;
                    map[4u * i + 2] = entries[i].GetContainerId();
                    map[4u * i + 3] = entries[i].IsValid() ? 1 : 0;
                }
                IFID* existence = GetFileIdObject(FID_DS_EXISTENCE_MAP, false);
                if (existence == nullptr)
                    throw ckeGeneralError();
                if (!map.empty())
                    m_pCardAPI->UpdateBinary(*existence, 0, static_cast<unsigned short>(map.size()),
                                             map.data(), false);
            }
            // The container map under the same lock.
            UpdateMapFileUnderReaderLock(mapObject, factory, counter);
            sm.Unlock();
        }
    } catch (...) {
        releaseMap();
        throw;
    }
    releaseMap();
}

std::vector<unsigned long> CBaseToken::GetObjects(ObjectType_t type, IObjectId& id)
{
    CheckForTokenAccessibility();
    std::vector<unsigned long> handles;
    CSharedLocker hold(m_objects);
    for (const auto& entry : m_objects) {
        const IPKCSObject* obj = dynamic_cast<const IPKCSObject*>(entry.second);
        if (obj == nullptr || !obj->IsValid() || obj->TokenType() != type ||
            obj->TokenId() == nullptr)
            continue;
        if (obj->TokenId()->Equal(id))
            handles.push_back(obj->GetHandle());
    }
    return handles;
}

void CBaseToken::GetObjectIds(ObjectType_t type, std::vector<IObjectId*>& ids, int scope)
{
    CheckForTokenAccessibility();
    if (scope != IObjectId::SCOPE_PRIVATE && scope != IObjectId::SCOPE_PUBLIC &&
        scope != IObjectId::SCOPE_KORVEL && scope != IObjectId::SCOPE_ALL &&
        scope != IObjectId::SCOPE_DS)
        throw ckeGeneralError();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();
    const auto area = static_cast<IObjectId::ObjectScope_t>(scope);
    std::vector<IObjectId*> list = admin->GetIdListNoLocks(area, IsDSSupported());
    // Without a user login the ids of private and signature objects stay unlisted: their
    // existence and file names are the user's.
    const bool userLogin = m_loginUser == TOKEN_LOGIN_USER;
    try {
        for (IObjectId* id : list) {
            if (id == nullptr)
                continue;
            bool take;
            switch (area) {
            case IObjectId::SCOPE_KORVEL:
                take = id->IsKorvel();
                break;
            case IObjectId::SCOPE_PUBLIC:
                take = id->IsPublic() || (type == TOKEN_OBJECT_X509_CERTIFICATE && id->IsKorvel());
                break;
            default:
                take = true;
                break;
            }
            if (take && !userLogin && (id->IsPrivate() || id->IsDS()))
                take = false;
            if (take)
                ids.push_back(admin->ObjectIdClone(*id));
        }
    } catch (...) {
        for (IObjectId* id : list)
            delete id;
        throw;
    }
    for (IObjectId* id : list)
        delete id;
}

void CBaseToken::UpdateMapFileObject(IPKCSObject* mapObject, IObjectFactory& factory,
                                     unsigned long counter, bool raise)
{
    if (mapObject == nullptr || m_pMapFile == nullptr || !m_pMapFile->Changed() ||
        m_loginUser == TOKEN_LOGIN_NOBODY)
        return;
    if (raise) {
        IncrementCacheCounter(counter);
        WriteCacheCounter(counter);
    }
    const unsigned int size = m_pMapFile->GetSizeInBytes();
    std::vector<unsigned char> data(size != 0 ? size : 1, 0);
    unsigned int len = size;
    m_pMapFile->GetData(data.data(), &len);
    CK_ATTRIBUTE value{CKA_VALUE, data.data(), len};
    SetAttributes(mapObject, 0, &value, 1, factory);
    auto* version = dynamic_cast<BaseObjectVersionData*>(mapObject->GetVersionData());
    if (version != nullptr)
        version->SetUpdateCacheCounter(counter);
}

bool DeleteSessionObjects(CHandleObject* element)
{
    ISession* session = dynamic_cast<ISession*>(element);
    if (session == nullptr)
        throw ckeGeneralError();
    DeleteAndClearCondNoLock(session->Objects(),
                             [](CHandleObject* e) { return IsPrivateObject(e); });
    return true;
}
