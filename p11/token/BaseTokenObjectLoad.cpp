// CBaseToken: filling token objects in memory from their card files or from the host copies of
// those files. An object file is parsed only as far as the bytes actually read (and never past the
// record area its header declares), so a damaged or short file is refused without touching
// memory beyond it.
#include <algorithm>
#include <cstring>
#include <memory>

#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "services/HostCopies.h"
#include "services/Logger.h"
#include "services/WipedBytes.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ObjectFileImage.h"

namespace {

constexpr unsigned short kDSKeyDescriptionBits = 0x8600;
// Record types of a digital-signature key's description file.
constexpr unsigned int kDSRecordId = 0x12;
constexpr unsigned int kDSRecordLabel = 0x03;
constexpr unsigned int kDSRecordPublicKey = 0x11;

unsigned long BigEndian16(const unsigned char* in)
{
    return (static_cast<unsigned long>(in[0]) << 8) | in[1];
}

unsigned long LittleEndian32(const unsigned char* in)
{
    return static_cast<unsigned long>(in[0]) | (static_cast<unsigned long>(in[1]) << 8) |
           (static_cast<unsigned long>(in[2]) << 16) | (static_cast<unsigned long>(in[3]) << 24);
}

void Trace(const char* text)
{
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid << text << "\n";
}

// Sets one attribute the object class must have; a class without it cannot hold this object.
void SetOwnAttribute(IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, const void* value,
                     unsigned long length)
{
    CAttribute* attribute = obj.GetAttribute(type);
    if (attribute == nullptr)
        throw ckeGeneralError();
    attribute->SetValue(value, length);
}

void SetBool(IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    SetOwnAttribute(obj, type, &b, sizeof b);
}

void SetULong(IPKCSObject& obj, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    SetOwnAttribute(obj, type, &value, sizeof value);
}

// UnverifyTheToken on every way out of a load that verified the token for it.
class CUnverifyOnExit {
public:
    CUnverifyOnExit(CBaseToken& token, bool active) : m_token(token), m_active(active) {}
    ~CUnverifyOnExit()
    {
        if (m_active)
            m_token.UnverifyTheToken();
    }
    CUnverifyOnExit(const CUnverifyOnExit&) = delete;
    CUnverifyOnExit& operator=(const CUnverifyOnExit&) = delete;

private:
    CBaseToken& m_token;
    bool m_active;
};

} // namespace

namespace ObjectFileImage {

namespace {

// One TLV of a public-key record: a tag byte, then a length (one byte below 0x80, 0x81 and one
// byte, else two bytes after the length byte), then the value, all inside [*pos, end).
void NextTLV(const unsigned char* buf, unsigned long* pos, unsigned long end,
             const unsigned char** value, unsigned long* length)
{
    unsigned long p = *pos;
    if (end - p < 2)
        throw ckeGeneralError();
    ++p; // the tag
    unsigned long len = buf[p++];
    if (len == 0x81) {
        if (end - p < 1)
            throw ckeGeneralError();
        len = buf[p++];
    } else if (len >= 0x80) {
        if (end - p < 2)
            throw ckeGeneralError();
        len = BigEndian16(buf + p);
        p += 2;
    }
    if (end - p < len)
        throw ckeGeneralError();
    *value = buf + p;
    *length = len;
    *pos = p + len;
}

} // namespace

unsigned long DeclaredEnd(const unsigned char* file, unsigned long read)
{
    if (file == nullptr || read < kHeaderSize)
        throw ckeFunctionFailed();
    const unsigned long declared = BigEndian16(file + 4);
    if (declared < kHeaderSize)
        throw ckeFunctionFailed();
    return declared;
}

void RestoreRecords(IPKCSObject& obj, const unsigned char* file, unsigned long read)
{
    const unsigned long declared = DeclaredEnd(file, read);
    const unsigned long bound = declared < read ? declared : read;
    unsigned long offset = kHeaderSize;
    for (unsigned int i = 0; i < file[6]; ++i)
        RestoreRecord(obj, file, &offset, bound);
}

void RestoreDSKeyDescription(IPKCSObject& obj, const unsigned char* file, unsigned long read)
{
    const unsigned long declared = DeclaredEnd(file, read);
    const unsigned long bound = declared < read ? declared : read;
    unsigned long offset = kHeaderSize;
    for (unsigned int i = 0; i < file[6]; ++i) {
        if (offset > bound || bound - offset < kRecordHeaderSize)
            throw ckeGeneralError();
        const unsigned long recordType = BigEndian16(file + offset);
        const unsigned long length = BigEndian16(file + offset + 3);
        const unsigned long valueStart = offset + kRecordHeaderSize;
        if (bound - valueStart < length)
            throw ckeGeneralError();
        const unsigned long valueEnd = valueStart + length;
        if (recordType == kDSRecordId) {
            SetOwnAttribute(obj, CKA_ID, file + valueStart, length);
        } else if (recordType == kDSRecordLabel) {
            SetOwnAttribute(obj, CKA_LABEL, file + valueStart, length);
        } else if (recordType == kDSRecordPublicKey) {
            const unsigned char* modulus = nullptr;
            const unsigned char* exponent = nullptr;
            unsigned long modulusLen = 0, exponentLen = 0;
            unsigned long pos = valueStart;
            NextTLV(file, &pos, valueEnd, &modulus, &modulusLen);
            NextTLV(file, &pos, valueEnd, &exponent, &exponentLen);
            SetOwnAttribute(obj, CKA_MODULUS, modulus, modulusLen);
            SetOwnAttribute(obj, CKA_PUBLIC_EXPONENT, exponent, exponentLen);
        }
        offset = valueEnd;
        while (offset < bound && file[offset] == 0xFF)
            ++offset;
    }
}

} // namespace ObjectFileImage

const BaseObjectId& CBaseToken::ObjectIdOf(const IObjectId& id)
{
    const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(&id);
    if (base == nullptr)
        throw ckeGeneralError();
    return *base;
}

void CBaseToken::InitializeObject(IPKCSObject* obj, ObjectType_t type, IObjectId& id,
                                  unsigned long* /*counter*/, bool loadNow)
{
    if (obj == nullptr)
        throw ckeGeneralError();
    const BaseObjectId& base = ObjectIdOf(id);
    if (!loadNow) {
        obj->SetAttribInited(false);
        unsigned long tokenCounter = 0;
        ReadCacheCounter(tokenCounter, false);
        obj->SetVersionData(new BaseObjectVersionData(tokenCounter, 0, false));
        obj->SetIsToken(true);
        obj->SetTokenType(type);
        const bool isPublic = IsPublicId(&id);
        obj->SetTokenId(*new BaseObjectId(base));
        obj->SetIsPublic(isPublic);
        return;
    }
    unsigned long tokenCounter = 0;
    InitializeObjectNoTokenVersionChange(obj, type, id, &tokenCounter);
    auto* version = dynamic_cast<BaseObjectVersionData*>(obj->GetVersionData());
    if (version == nullptr)
        throw ckeFunctionFailed();
    version->SetUpdateCacheCounter(tokenCounter);
}

void CBaseToken::InitializeObjectNoTokenVersionChange(IPKCSObject* obj, ObjectType_t type,
                                                      IObjectId& id, unsigned long* counter)
{
    if (obj == nullptr)
        throw ckeGeneralError();
    // The object may own id: from here on only the copy is used.
    const BaseObjectId own(ObjectIdOf(id));
    CheckForTokenAccessibility();
    obj->SetAttribInited(true);
    try {
        const bool verify = own.IsDS() || own.IsPrivate();
        if (verify)
            VerifyTheToken();
        CUnverifyOnExit unverify(*this, verify);
        if (type == TOKEN_OBJECT_PRIVATE_KEY && own.IsDS())
            LoadDSKeyDescription(*obj, type, own, counter);
        else
            LoadObjectFile(*obj, type, own, counter);
    } catch (...) {
        // A read cut short leaves the object half filled (its version may be the card's
        // already): the next lookup reads it again.
        obj->SetAttribInited(false);
        throw;
    }
}

void CBaseToken::ThrowIfNotOnCard()
{
    // The card answered that the file or key is not there, or the key holds no key yet: the
    // object's own trouble, where any other failure of the command is the card's.
    if (LastCardErrorWasFileNotFound() || LastCardErrorWasNoSuchData())
        throw ckeObjectHandleInvalid();
}

void CBaseToken::SetIdentity(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id)
{
    obj.SetIsToken(true);
    obj.SetTokenType(type);
    obj.SetTokenId(*new BaseObjectId(id));
    if (!id.GetFileName().empty())
        SetOwnAttribute(obj, CKA_ZET_FILE_NAME, id.GetFileName().data(), id.GetFileName().size());
    BaseObjectId probe(id);
    obj.SetIsPublic(IsPublicId(&probe));
}

unsigned long CBaseToken::AttachFileVersion(IPKCSObject& obj, const unsigned char* buf,
                                            unsigned long read, unsigned long declared,
                                            unsigned long* counter)
{
    unsigned long tokenCounter = 0;
    ReadCacheCounter(tokenCounter, false);
    // The file carries its counter only when it is exactly as long as its header says.
    auto* version =
        read == declared + ObjectFileImage::kCounterSize
            ? new BaseObjectVersionData(LittleEndian32(buf + declared), tokenCounter, true)
            : new BaseObjectVersionData(tokenCounter, tokenCounter, false);
    obj.SetVersionData(version);
    if (counter != nullptr)
        *counter = tokenCounter;
    return tokenCounter;
}

unsigned short CBaseToken::ReadWholeFile(IFID& file, unsigned char* buf)
{
    std::memset(buf, 0, ObjectFileImage::kMaxFileSize);
    unsigned short len = static_cast<unsigned short>(ObjectFileImage::kMaxFileSize);
    try {
        m_pCardAPI->ReadBinary(file, 0, &len, buf);
    } catch (const ckExcept&) {
        ThrowIfNotOnCard();
        // An empty file: the card delivers no byte of it.
        if (LastCardErrorWasPastTheEnd())
            return 0;
        throw;
    }
    if (len > ObjectFileImage::kMaxFileSize)
        throw ckeGeneralError();
    return len;
}

void CBaseToken::LoadDSKeyDescription(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                      unsigned long* counter)
{
    SetBool(obj, CKA_TOKEN, true);
    SetULong(obj, CKA_CLASS, CKO_PRIVATE_KEY);
    SetBool(obj, CKA_PRIVATE, true);
    SetBool(obj, CKA_MODIFIABLE, false);
    SetULong(obj, CKA_KEY_TYPE, CKK_RSA);

    OSServices::WipedBytes buf(ObjectFileImage::kMaxFileSize, 0);
    std::unique_ptr<IFID> file(GetFIDFromObjectId(
        id, static_cast<unsigned short>(id.GetId() | kDSKeyDescriptionBits), false));
    if (!file)
        throw ckeFunctionFailed();
    const unsigned long read = ReadWholeFile(*file, buf.data());
    const unsigned long declared = ObjectFileImage::DeclaredEnd(buf.data(), read);
    AttachFileVersion(obj, buf.data(), read, declared, counter);
    ObjectFileImage::RestoreDSKeyDescription(obj, buf.data(), read);

    SetBool(obj, CKA_DERIVE, false);
    SetBool(obj, CKA_LOCAL, true);
    SetULong(obj, CKA_KEY_GEN_MECHANISM, 0);
    SetBool(obj, CKA_DECRYPT, false);
    SetBool(obj, CKA_EXTRACTABLE, false);
    SetIdentity(obj, type, id);
    SetBool(obj, CKA_ALWAYS_AUTHENTICATE, true);
}

unsigned short CBaseToken::ReadObjectFileRepaired(const BaseObjectId& id, unsigned short fileId,
                                                  unsigned char* buf)
{
    std::unique_ptr<IFID> file(GetFIDFromObjectId(id, fileId, false));
    if (!file)
        throw ckeFunctionFailed();
    auto fileIdMatches = [&](unsigned short len) {
        return len >= 4 && BigEndian16(buf + 2) == fileId;
    };
    unsigned short len = ReadWholeFile(*file, buf);
    if (fileIdMatches(len))
        return len;

    // A file that does not name itself is left half-written by an interrupted update: the
    // area's recovery completes it, then it is read again.
    if (id.IsKorvel()) {
        if (m_loginUser != TOKEN_LOGIN_USER)
            return len;
        const bool verifiedHere = m_tokenVerified == 0;
        auto invalidate = [&]() {
            if (!verifiedHere)
                return;
            try {
                m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER);
            } catch (...) {
            }
        };
        try {
            if (verifiedHere)
                VerifyPINAfterSMCheck();
            RecoverKorvelObjectUpdating();
            len = ReadWholeFile(*file, buf);
        } catch (...) {
            invalidate();
            throw;
        }
        invalidate();
    } else if (!id.IsPrivate()) {
        RecoverPublicObjectUpdating();
        len = ReadWholeFile(*file, buf);
    } else {
        RecoverPrivateObjectUpdating();
        len = ReadWholeFile(*file, buf);
    }
    if (fileIdMatches(len))
        return len;
    // Nothing but zeros after the repair: the file of a creation cut between its making and
    // its first write (which begins with the header that names it). 0 tells the caller.
    if (std::all_of(buf, buf + len, [](unsigned char b) { return b == 0; }))
        return 0;
    throw ckeFunctionFailed();
}

void CBaseToken::LoadObjectFile(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                unsigned long* counter)
{
    const unsigned short fileId = id.GetId();
    OSServices::WipedBytes buf(ObjectFileImage::kMaxFileSize, 0);
    unsigned char expected[SHA1::DigestLength] = {};
    unsigned int expectedLen = SHA1::DigestLength;
    BaseObjectId probe(id);
    const bool copied = type == TOKEN_OBJECT_X509_CERTIFICATE || IsMapfile(probe);

    unsigned short len = 0;
    if (copied) {
        len = static_cast<unsigned short>(ObjectFileImage::kMaxFileSize);
        try {
            InitializeObjectFromFile(id.GetScope(), type, probe, buf.data(), &len, expected,
                                     &expectedLen);
        } catch (...) {
            // A missing, stale or tampered copy: the card answers instead.
            len = 0;
        }
    }
    const bool fromHost = len != 0;
    if (!fromHost) {
        len = ReadObjectFileRepaired(id, fileId, buf.data());
        if (len == 0) {
            // A file that a cut creation made and never wrote goes, with its number. Its
            // creation made no card key yet (the key follows the file's write).
            SetIdentity(obj, type, id);
            DropHalfMadeKey(obj, type, id, true, false);
        }
    }

    try {
        const unsigned long declared = ObjectFileImage::DeclaredEnd(buf.data(), len);
        AttachFileVersion(obj, buf.data(), len, declared, counter);
        ObjectFileImage::RestoreRecords(obj, buf.data(), len);
    } catch (const ckExcept&) {
        // A key file of a creation cut while it wrote the image (written in parts): it goes,
        // with its number. Its creation made no card key yet (the key follows the write).
        const unsigned char mark = buf[0];
        if (fromHost || (mark != ObjectFileImage::kMarkCreating &&
                         (mark & ObjectFileImage::kMarkPairLink) == 0))
            throw;
        SetIdentity(obj, type, id);
        DropHalfMadeKey(obj, type, id, true, false);
    }

    SetIdentity(obj, type, id);
    // The first byte of an object file is not 0 while the object is being created, changed or
    // deleted.
    CompleteKeyFromCard(obj, type, id, buf[0]);
    // The secret of a card key never comes back from the card, and its object file holds none
    // (a secret key's value is blanked there, the private RSA components get no record): the
    // object says it is sensitive, and a read of the secret answers so instead of the blank.
    if (type == TOKEN_OBJECT_SECRET_KEY || type == TOKEN_OBJECT_PRIVATE_KEY)
        SetBool(obj, CKA_SENSITIVE, true);

    if (copied && !fromHost) {
        // The card's bytes against the hash the card keeps for them: the host copy is refreshed,
        // and the hash record rewritten when it did not match.
        const unsigned long hashEnd = ObjectFileImage::kHashValueOffset + SHA1::DigestLength;
        if (len >= hashEnd)
            std::memset(buf.data() + ObjectFileImage::kHashValueOffset, 0, SHA1::DigestLength);
        unsigned char digest[SHA1::DigestLength] = {};
        bool changed = true;
        if (expectedLen == SHA1::DigestLength || expectedLen == MD5::DigestLength) {
            ObjectFileImage::Digest(buf.data(), len, digest,
                                    static_cast<unsigned short>(expectedLen));
            changed = std::memcmp(digest, expected, expectedLen) != 0;
        }
        if (!id.IsKorvel() || m_loginUser == TOKEN_LOGIN_USER)
            WriteObjectToFileAndHashToCard(&obj, changed, true);
        else if (!changed)
            WriteObjectToFileAndHashToCard(&obj, false, true);
    }

    if (type == TOKEN_OBJECT_SECRET_KEY) {
        CAttribute* keyType = obj.GetAttribute(CKA_KEY_TYPE);
        CK_ULONG kind = 0;
        if (keyType == nullptr || keyType->pValue == nullptr || keyType->ulValueLen == 0 ||
            !ReadULongValue(*keyType, kind))
            throw ckeGeneralError();
        if (kind == CKK_AES) {
            if (!obj.IsAESKeyObject())
                throw ckeGeneralError();
            ShortFID keyFile(fileId);
            std::unique_ptr<IFID> key(GetFIDFromObjectId(id, WEF2IEF(keyFile), true));
            if (!key)
                throw ckeFunctionFailed();
            obj.SetAESKeyObjectValueLen(m_pCardAPI->GetSymmetricKeyLen(*key));
        }
    }
}

void CBaseToken::CompletePrivateKeyFromCard(IPKCSObject& obj)
{
    std::unique_ptr<IFID> key(m_pCardAPI->GetFIDOfKeyObject(&obj));
    if (!key)
        throw ckeFunctionFailed();
    const unsigned long size = m_pCardAPI->GetMaxRSAPublicKeySizeInBits();
    std::vector<unsigned char> modulus(size, 0), exponent(size, 0);
    unsigned long modulusLen = size, exponentLen = size;
    CAttribute* publicExponent = obj.GetAttribute(CKA_PUBLIC_EXPONENT);
    if (publicExponent == nullptr || publicExponent->ulValueLen == 0) {
        try {
            m_pCardAPI->GetRSAModulusAndPubExp(*key, modulus.data(), &modulusLen, exponent.data(),
                                               &exponentLen);
        } catch (const ckExcept&) {
            ThrowIfNotOnCard();
            throw;
        }
        if (modulusLen > size || exponentLen > size)
            throw ckeGeneralError();
        if (modulusLen != 0)
            SetOwnAttribute(obj, CKA_MODULUS, modulus.data(), modulusLen);
        if (exponentLen != 0)
            SetOwnAttribute(obj, CKA_PUBLIC_EXPONENT, exponent.data(), exponentLen);
        return;
    }
    publicExponent->SetStoreInFile(true);
    try {
        m_pCardAPI->GetRSAModulus(*key, modulus.data(), &modulusLen);
    } catch (const ckExcept&) {
        ThrowIfNotOnCard();
        throw;
    }
    if (modulusLen > size)
        throw ckeGeneralError();
    SetOwnAttribute(obj, CKA_MODULUS, modulus.data(), modulusLen);
}

void CBaseToken::InitializeObjectFromFile(IObjectId::ObjectScope_t scope, ObjectType_t /*type*/,
                                          IObjectId& id, unsigned char* data, unsigned short* len,
                                          unsigned char* hash, unsigned int* hashLen)
{
    if (data == nullptr || len == nullptr || hash == nullptr || hashLen == nullptr)
        throw ckeGeneralError();
    Trace("  CBaseToken::InitializeObjectFromFile - begin");
    const BaseObjectId& base = ObjectIdOf(id);
    if (!IsPrivateId(&id)) {
        if (m_pHashFile == nullptr)
            *hashLen = 0;
        else
            m_pHashFile->ReadHashValue(id, hash, hashLen);
    }
    if (g_logger != nullptr && g_loggerpid != nullptr)
        *g_logger << *g_loggerpid
                  << "  CBaseToken::InitializeObjectFromFile - *hashLen = " << std::hex << *hashLen
                  << std::dec << "\n";
    auto refuse = [&]() {
        Trace("  CBaseToken::InitializeObjectFromFile - hash are different");
        *len = 0;
        throw ckeGeneralError();
    };
    if (*hashLen != SHA1::DigestLength && *hashLen != MD5::DigestLength)
        refuse();

    std::string serial = GetSerialNumber(false);
    serial.resize(16, '\0');
    serial.push_back('\0');
    NSEnvServices::ReadObjectFromFile(static_cast<unsigned char>(scope),
                                      reinterpret_cast<unsigned char*>(&serial[0]), base.GetId(),
                                      data, len);
    // Too short to hold the hash record: no object file of this system.
    if (*len < ObjectFileImage::kHashValueOffset + SHA1::DigestLength)
        refuse();
    std::memset(data + ObjectFileImage::kHashValueOffset, 0, SHA1::DigestLength);
    unsigned char digest[SHA1::DigestLength] = {};
    ObjectFileImage::Digest(data, *len, digest, static_cast<unsigned short>(*hashLen));
    if (std::memcmp(digest, hash, *hashLen) != 0)
        refuse();
    Trace("  CBaseToken::InitializeObjectFromFile - hash are the same");
}

void CBaseToken::CopyObjectVersion(const IPKCSObject* from, IPKCSObject* to)
{
    if (from == nullptr || to == nullptr)
        throw ckeGeneralError();
    const auto* version = dynamic_cast<const BaseObjectVersionData*>(from->GetVersionData());
    if (version == nullptr)
        throw ckeGeneralError();
    to->SetVersionData(new BaseObjectVersionData(*version));
}

bool CBaseToken::IsLoginRequiredInFindByFilename(const CK_ATTRIBUTE* fileName)
{
    if (fileName == nullptr || fileName->pValue == nullptr || fileName->ulValueLen < 4 ||
        fileName->ulValueLen > 16)
        return true;
    const char* name = static_cast<const char*>(fileName->pValue);
    auto begins = [&](const char* prefix, size_t n) { return std::memcmp(name, prefix, n) == 0; };
    if (begins("ksc", 3) || begins("kxc", 3))
        return false;
    if (begins("kss", 3) || begins("kxs", 3))
        return true;
    if (begins("ksp", 3) || begins("kxp", 3))
        return false;
    if (fileName->ulValueLen > 7 && begins("cmapfile", 8))
        return false;
    return true;
}
