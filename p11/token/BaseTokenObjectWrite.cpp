// CBaseToken: writing token objects. One attribute rewritten in place inside its record, the host
// copy and the card's hash record of certificates and the container map, the validity byte of an
// object file, the completion of an update that an interruption left in an area's backup file,
// and secret keys generated on the card.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SHA1.h"
#include "services/HostCopies.h"
#include "services/Logger.h"
#include "services/WipedBytes.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/NewFileMark.h"
#include "token/ObjectFileImage.h"

namespace {

constexpr unsigned long kBackupHeaderSize = 20;
constexpr unsigned long kBackupNameSize = 17;

unsigned long BigEndian16(const unsigned char* in)
{
    return (static_cast<unsigned long>(in[0]) << 8) | in[1];
}

// The 16 identifier bytes that name the host copies of this token, terminated.
std::string HostCopyIdentifier(CBaseToken& token)
{
    std::string serial = token.GetSerialNumber(false);
    serial.resize(16, '\0');
    serial.push_back('\0');
    return serial;
}

// Whether an object has a host copy and a hash record at all: token certificates and the
// container map, and never a private one.
bool HasCopies(CBaseToken& token, const IPKCSObject& obj, BaseObjectId& id)
{
    if (!obj.IsToken())
        return false;
    if (obj.TokenType() != TOKEN_OBJECT_X509_CERTIFICATE && !token.IsMapfile(id))
        return false;
    return !token.IsPrivateId(&id);
}

// An object file of this system: a kind byte of 1 to 6 and an index the directories address.
bool IsObjectFileId(unsigned long fid)
{
    const unsigned long kind = (fid >> 8) & 0x7F;
    return kind >= 1 && kind <= 6;
}

} // namespace

void CBaseToken::UpdateAttribute(const IPKCSObject* obj, const CAttribute* attribute,
                                 unsigned long oldLength, bool secureMessaging, bool toBackup)
{
    if (obj == nullptr || attribute == nullptr || obj->TokenId() == nullptr)
        throw ckeGeneralError();
    CheckForTokenAccessibility();
    // Attributes that never get a record have nothing on the card to rewrite.
    if (!ObjectFileImage::IsStored(*attribute))
        return;
    const BaseObjectId id(ObjectIdOf(*obj->TokenId()));
    const bool isULong = IsULongAttributeType(attribute->type);
    // The record's room in the file bounds the rewrite: a longer value would run over the
    // records behind it.
    if (attribute->RecordOffset() < ObjectFileImage::kHeaderSize)
        throw ckeGeneralError();
    const unsigned long newLength = isULong ? 4 : attribute->ulValueLen;
    if (newLength > (isULong ? 4 : attribute->RecordRoom()))
        throw ckeGeneralError();
    unsigned long room = 4;
    if (!isULong)
        room = std::min(std::max(newLength, oldLength), attribute->RecordRoom());

    OSServices::WipedBytes bytes(2 + room, 0xFF);
    bytes[0] = static_cast<unsigned char>(newLength >> 8);
    bytes[1] = static_cast<unsigned char>(newLength);
    unsigned char* value = bytes.data() + 2;
    // The value as the file format keeps it: a secret key's value blanked, a value the object
    // does not release written as 0xFF bytes.
    bool extractable = true;
    try {
        extractable = obj->CanExtract(const_cast<CAttribute*>(attribute));
    } catch (const ckeAttributeSensitive&) {
        extractable = false;
    }
    if (!extractable) {
        std::memset(value, 0xFF, newLength);
    } else if (attribute->type == CKA_VALUE && obj->TokenType() == TOKEN_OBJECT_SECRET_KEY) {
        std::memset(value, 0, newLength);
    } else if (isULong) {
        CK_ULONG number = 0;
        ReadULongValue(*attribute, number);
        const uint32_t low = static_cast<uint32_t>(number);
        value[0] = static_cast<unsigned char>(low >> 24);
        value[1] = static_cast<unsigned char>(low >> 16);
        value[2] = static_cast<unsigned char>(low >> 8);
        value[3] = static_cast<unsigned char>(low);
    } else if (newLength != 0) {
        std::memcpy(value, attribute->pValue, newLength);
    }

    // In the backup file the object's image lies behind the backup header.
    unsigned long offset = attribute->RecordOffset() + 3;
    unsigned short number = id.GetId();
    if (toBackup) {
        std::unique_ptr<IFID> backup(GetBackupId(nullptr));
        const ShortFID* backupId = dynamic_cast<const ShortFID*>(backup.get());
        if (backupId == nullptr)
            throw ckeGeneralError();
        number = backupId->Id();
        offset += kBackupHeaderSize;
    }
    if (offset + bytes.size() > ObjectFileImage::kMaxFileSize)
        throw ckeGeneralError();
    std::unique_ptr<IFID> file(GetFIDFromObjectId(id, number, false));
    if (!file)
        throw ckeGeneralError();
    m_pCardAPI->UpdateBinary(*file, static_cast<unsigned short>(offset),
                             static_cast<unsigned short>(bytes.size()), bytes.data(),
                             secureMessaging);
}

void CBaseToken::WriteObjectToFileAndHashToCard(const IPKCSObject* obj, bool writeHash,
                                                bool writeHostCopy)
{
    if (obj == nullptr || obj->TokenId() == nullptr)
        return;
    BaseObjectId id(ObjectIdOf(*obj->TokenId()));
    if (!HasCopies(*this, *obj, id))
        return;
    std::vector<unsigned char> image(ObjectFileImage::kMaxFileSize, 0);
    unsigned short len = static_cast<unsigned short>(image.size());
    unsigned char digest[SHA1::DigestLength] = {};
    unsigned short digestLen = SHA1::DigestLength;
    ShortFID fid(id.GetId());
    DumpWEFObjectAndCalculateHash(fid, obj, image.data(), &len, digest, &digestLen);
    if (len == 0)
        throw ckeGeneralError();
    if (writeHostCopy) {
        std::string identifier = HostCopyIdentifier(*this);
        NSEnvServices::WriteObjectToFile(static_cast<unsigned char>(id.GetScope()),
                                         reinterpret_cast<unsigned char*>(&identifier[0]),
                                         id.GetId(), image.data(), len);
    }
    if (writeHash && m_pHashFile != nullptr)
        m_pHashFile->WriteHashOfObject(id, digest, SHA1::DigestLength);
}

void CBaseToken::EraseObjectHash(const IPKCSObject* obj)
{
    if (obj == nullptr || obj->TokenId() == nullptr || m_pHashFile == nullptr)
        return;
    BaseObjectId id(ObjectIdOf(*obj->TokenId()));
    if (HasCopies(*this, *obj, id))
        m_pHashFile->EraseHashOfObject(id);
}

void CBaseToken::SetObjectValidity(ObjectType_t /*type*/, IObjectId& id, unsigned char value)
{
    const BaseObjectId& base = ObjectIdOf(id);
    std::unique_ptr<IFID> file(GetFIDFromObjectId(base, base.GetId(), false));
    if (!file)
        throw ckeGeneralError();
    m_pCardAPI->UpdateBinary(*file, 0, 1, &value, false);
}

unsigned int CBaseToken::GetObjectSizeOnToken(IPKCSObject* obj)
{
    if (obj == nullptr)
        throw ckeGeneralError();
    return obj->GetSize() + ObjectFileImage::kHeaderSize + ObjectFileImage::kCounterSize;
}

void CBaseToken::BeginObjectUpdating(IPKCSObject* obj, bool flag)
{
    if (obj == nullptr)
        throw ckeGeneralError();
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << "  CBaseToken::BeginObjectUpdating - needEnlargement = "
                  << (flag ? "true" : "false") << "\n";
    if (obj->IsKorvelProtected()) {
        ISharedMemory* reader = m_slot.SharedMemory();
        if (reader == nullptr || ReaderLockHeldHere()) {
            RecoverKorvelObjectUpdating();
        } else {
            CLocker readerLock(reader);
            RecoverKorvelObjectUpdating();
        }
    } else if (obj->IsPrivate()) {
        RecoverPrivateObjectUpdating();
    } else {
        RecoverPublicObjectUpdating();
    }
}

void CBaseToken::EndObjectUpdating(IPKCSObject* /*obj*/, bool /*flag*/, unsigned short /*value*/) {}

void CBaseToken::RecoverPrivateObjectUpdating()
{
    RecoverObjectUpdating(true, IEFAccessCondition::EF_USER);
}

void CBaseToken::RecoverPublicObjectUpdating()
{
    RecoverObjectUpdating(false, IEFAccessCondition::EF_USER);
}

void CBaseToken::RecoverKorvelObjectUpdating()
{
    RecoverObjectUpdating(false, IEFAccessCondition::EF_FIRST_FREE_USER);
}

void CBaseToken::RecoverObjectUpdating(bool privateArea, IEFAccessCondition::ETypes kind)
{
    // A writer takes the backup file that goes with the object file's access condition: the
    // area's own kind, and in the private area also the private key files' kind.
    std::vector<unsigned short> backups;
    auto add = [&](IEFAccessCondition* ac) {
        std::unique_ptr<IFID> backup(GetBackupId(ac));
        const ShortFID* id = dynamic_cast<const ShortFID*>(backup.get());
        if (id != nullptr && std::find(backups.begin(), backups.end(), id->Id()) == backups.end())
            backups.push_back(id->Id());
    };
    add(nullptr);
    std::vector<IEFAccessCondition::ETypes> kinds = {kind};
    if (privateArea)
        kinds.push_back(IEFAccessCondition::EF_FIRST_FREE_USER);
    for (IEFAccessCondition::ETypes type : kinds) {
        std::unique_ptr<IEFAccessCondition> ac(CreateEFAccessCondition(type));
        add(ac.get());
    }
    for (unsigned short number : backups)
        RecoverFromBackup(privateArea, number, kind);
}

void CBaseToken::RecoverFromBackup(bool privateArea, unsigned short number,
                                   IEFAccessCondition::ETypes kind)
{
    std::unique_ptr<IFID> backup(GetGeneralFID(privateArea, number, nullptr));
    if (!backup)
        throw ckeGeneralError();
    unsigned char header[kBackupHeaderSize] = {};
    unsigned short len = sizeof header;
    try {
        m_pCardAPI->ReadBinary(*backup, 0, &len, header);
    } catch (const ckExcept&) {
        // The backup exists only while an update is under way.
        if (LastCardErrorWasFileNotFound())
            return;
        throw;
    }
    auto discard = [&]() { m_pCardAPI->DeleteFile(*backup); };
    // No completed backup (or no header to tell which file it is for): nothing to finish.
    if (len < kBackupHeaderSize || header[0] == 0) {
        discard();
        return;
    }
    const unsigned short fileId = static_cast<unsigned short>(BigEndian16(header + 1));
    char name[kBackupNameSize + 1] = {};
    std::memcpy(name, header + 3, kBackupNameSize);

    const unsigned long size = m_pCardAPI->GetFileSize(*backup);
    if (!IsObjectFileId(fileId) || size < kBackupHeaderSize + ObjectFileImage::kHeaderSize ||
        size - kBackupHeaderSize > ObjectFileImage::kMaxFileSize) {
        discard();
        return;
    }
    const unsigned short imageSize = static_cast<unsigned short>(size - kBackupHeaderSize);
    OSServices::WipedBytes image(imageSize, 0);
    unsigned short read = imageSize;
    m_pCardAPI->ReadBinary(*backup, static_cast<unsigned short>(kBackupHeaderSize), &read,
                           image.data());
    if (read != imageSize)
        throw ckeGeneralError();
    // The image must be the file the header names; any other content is refused, and no file
    // of the area is touched for it.
    if (BigEndian16(image.data() + 2) != fileId) {
        discard();
        return;
    }

    std::unique_ptr<IFID> object(GetGeneralFID(privateArea, fileId, nullptr));
    if (!object)
        throw ckeGeneralError();
    try {
        m_pCardAPI->DeleteFile(*object);
    } catch (...) {
        // The interruption may have come before the object file was deleted or after.
    }
    // The backup was made with the object file's access condition.
    std::unique_ptr<IEFAccessCondition> ac;
    try {
        ac.reset(GetFileAc(*backup));
    } catch (...) {
    }
    if (!ac)
        ac.reset(CreateEFAccessCondition(kind));
    if (!ac)
        throw ckeGeneralError();
    std::unique_ptr<IFID> created(
        GetGeneralFID(privateArea, fileId,
                      name[0] != '\0' ? reinterpret_cast<const unsigned char*>(name) : nullptr));
    if (!created)
        throw ckeGeneralError();
    m_pCardAPI->CreateBinary(*created, imageSize, *ac);
    m_pCardAPI->UpdateBinary(*object, 0, imageSize, image.data(), false);
    discard();
}

void CBaseToken::GenerateSecretKeyObject(IPKCSObject* obj, unsigned long mechanism)
{
    if (obj == nullptr)
        throw ckeGeneralError();
    CheckForTokenAccessibility();
    unsigned long length = 24;
    CK_ULONG keyType = CKK_AES;
    switch (mechanism) {
    case CKM_DES_KEY_GEN:
        length = 8;
        keyType = CKK_DES;
        break;
    case CKM_DES2_KEY_GEN:
        length = 16;
        keyType = CKK_DES2;
        break;
    case CKM_AES_KEY_GEN:
        if (!obj->IsAESKeyObject())
            throw ckeGeneralError();
        length = obj->GetAESKeyObjectValueLen();
        keyType = CKK_AES;
        break;
    default:
        length = 24;
        keyType = CKK_DES3;
        break;
    }
    if (length == 0)
        throw ckeGeneralError();
    OSServices::WipedBytes value(length, 0);
    {
        IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
        m_pCardAPI->GetRandom(length, value.data());
    }
    CAttribute* valueAttribute = obj->GetAttribute(CKA_VALUE);
    CAttribute* keyTypeAttribute = obj->GetAttribute(CKA_KEY_TYPE);
    if (valueAttribute == nullptr || keyTypeAttribute == nullptr)
        throw ckeGeneralError();
    valueAttribute->SetValue(value.data(), length);
    keyTypeAttribute->SetValue(&keyType, sizeof keyType);
    if (!obj->IsToken())
        return;

    m_slot.LockSM();
    try {
        IObjectId::ObjectScope_t scope = IObjectId::SCOPE_PRIVATE;
        if (obj->IsKorvelProtected())
            scope = IObjectId::SCOPE_KORVEL;
        else if (obj->IsPublic())
            scope = IObjectId::SCOPE_PUBLIC;
        unsigned long counter = 0;
        IObjectId* reserved =
            GetAdmin(TOKEN_OBJECT_SECRET_KEY)
                ->BeginCreateNoLocks(scope, nullptr, nullptr, false, 0, counter, true);
        if (reserved == nullptr || ObjectIdOf(*reserved).GetId() == 0)
            throw ckeDeviceMemory();
        const BaseObjectId id(ObjectIdOf(*reserved));
        obj->SetVersionData(new BaseObjectVersionData(counter, counter, true));
        // The kind is known before the file image is built: it blanks a secret key's value, so
        // the key never lies in the clear in its object file.
        obj->SetTokenType(TOKEN_OBJECT_SECRET_KEY);
        const unsigned short fileId = static_cast<unsigned short>(id.GetId() | 0x300);
        ShortFID keyFile(fileId);
        const unsigned short keyReference = WEF2IEF(keyFile);
        std::unique_ptr<IFID> file(GetFIDFromObjectId(id, fileId, false));
        if (!file)
            throw ckeGeneralError();
        {
            // Marked as being created until the last write: a reader removes what a failure
            // before it left (BaseTokenLeftovers.cpp).
            CNewFileMark mark(*this, ObjectFileImage::kMarkCreating);
            CreateWEFObject(*file, obj, false, false);
        }
        const CAttribute* extractableAttribute = obj->GetAttribute(CKA_EXTRACTABLE);
        const bool extractable =
            extractableAttribute != nullptr &&
            !ValueEqual<unsigned char>(&extractableAttribute->ckAttrib(), CK_FALSE);
        {
            IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
            std::unique_ptr<IFID> key(GetFIDFromObjectId(id, keyReference, true));
            if (!key)
                throw ckeGeneralError();
            if (keyType == CKK_AES)
                m_pCardAPI->CreateAESKey(*key, value.data(), length, extractable);
            else
                m_pCardAPI->CreateDESKey(*key, value.data(), length, extractable);
        }
        obj->SetTokenId(*new BaseObjectId(id));
        SetObjectValidity(TOKEN_OBJECT_SECRET_KEY, *obj->TokenId(), 0);
    } catch (...) {
        m_slot.UnlockSM();
        throw;
    }
    m_slot.UnlockSM();
}
