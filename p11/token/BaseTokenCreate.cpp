// Token objects created on the card: the object file, the card key of a key object, the
// container map kept in step, and for digital-signature (DS) keys the key in the signature
// application with its HPKC file and its entry in the DS existence map. The steps that key-pair
// generation (BaseTokenKeyGen.cpp) shares are here too.
//
// Every template check runs before the reader lock is taken and an id reserved: a template the
// card cannot take leaves no file and no used directory slot. The directory hands out only ids
// whose card key number is free (no listed key has it, the card holds no key object of it), so
// a card step that fails once the object file exists takes the new file and the key of that
// number away again (best effort, never another object's key) and gives the id back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "objects/PKCSObject.h"
#include "services/WipedBytes.h"
#include "services/zetPkcs11.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ObjectFileImage.h"
#include "token/ISlot.h"
#include "token/NewFileMark.h"
#include "token/MapFile.h"

namespace {

// Null-tolerant test that the other helpers here rely on: an attribute counts as given only when
// it exists, has a buffer and is not empty, so later dereferences need no checks of their own.
bool HasValue(const CAttribute* a)
{
    return a != nullptr && a->pValue != nullptr && a->ulValueLen > 0;
}

// Looks at the first byte only. A missing or empty attribute is not false, so callers that need a
// definite value have to test for presence themselves.
bool IsFalse(const CAttribute* a)
{
    return HasValue(a) && *static_cast<const unsigned char*>(a->pValue) == 0;
}

// Bridges object attributes to the calls that take raw template entries; an absent attribute stays
// null, which those calls receive as "not given".
const CK_ATTRIBUTE* TemplateOf(const CAttribute* a)
{
    return a != nullptr ? &a->ckAttrib() : nullptr;
}

// Used twice per attribute in CreateObject: first as a template check before the card is touched,
// later to fetch the same value for the card call. The reference points into the object, so it
// must not be kept across a change of that attribute.
const CAttribute& Required(const IPKCSObject& obj, unsigned long type)
{
    const CAttribute* a = obj.GetAttribute(type);
    if (!HasValue(a))
        throw ckeGeneralError();
    return *a;
}

unsigned char* Bytes(const CAttribute& a)
{
    return static_cast<unsigned char*>(a.pValue);
}

// Replaces the value of an attribute the object already holds. It does not add one: a missing
// attribute throws, which is why CreateObject checks for some of them before locking.
void SetValue(IPKCSObject& obj, unsigned long type, const void* value, unsigned long length)
{
    CAttribute* a = obj.GetAttribute(type);
    if (a == nullptr)
        throw ckeGeneralError();
    obj.SetAttributeValue(a, nullptr, value, length, false, false, false);
}

} // namespace

// ---- shared steps ----

IObjectId::ObjectScope_t CBaseToken::CreationArea(const IPKCSObject& obj, bool ds)
{
    // The order of the tests is the rule: a DS key goes to the DS area whatever its other
    // properties, and a Korvel-protected object that is also public goes to the Korvel area, not
    // the public one.
    if (ds)
        return IObjectId::SCOPE_DS;
    if (obj.IsKorvelProtected())
        return IObjectId::SCOPE_KORVEL;
    if (obj.IsPublic())
        return IObjectId::SCOPE_PUBLIC;
    return IObjectId::SCOPE_PRIVATE;
}

// Tells an exchange key from a signature-only key. A file name starting with "kss" forces
// signature-only even when decryption is allowed: "kss1" with CKA_DECRYPT true gives false.
// UpdateDSExistanceMap writes names of that form.
bool CBaseToken::ExchangeFlag(const IPKCSObject& privateKey)
{
    // CKA_DECRYPT must be present even where the file name would decide alone; without it the
    // creation stops here.
    const CAttribute* decrypt = privateKey.GetAttribute(CKA_DECRYPT);
    if (!HasValue(decrypt))
        throw ckeGeneralError();
    const CAttribute* name = privateKey.GetAttribute(CKA_ZET_FILE_NAME);
    if (HasValue(name) && name->ulValueLen > 2 && std::memcmp(name->pValue, "kss", 3) == 0)
        return false;
    return !IsFalse(decrypt);
}

namespace {

// The same test as HasValue, for raw template entries: the caller's template has not become an
// object yet when IsDSKey looks at it.
bool EntryHasValue(const CK_ATTRIBUTE* e)
{
    return e != nullptr && e->pValue != nullptr && e->ulValueLen > 0;
}

bool EntryIsFalse(const CK_ATTRIBUTE* e)
{
    return EntryHasValue(e) && *static_cast<const unsigned char*>(e->pValue) == 0;
}

// The template's first entry of the type, or null.
const CK_ATTRIBUTE* Entry(const CK_ATTRIBUTE* templ, unsigned long count, CK_ATTRIBUTE_TYPE type)
{
    // A null template yields null whatever the count says. With duplicate types the earliest entry
    // wins.
    for (unsigned long i = 0; templ != nullptr && i < count; ++i)
        if (templ[i].type == type)
            return &templ[i];
    return nullptr;
}

} // namespace

// Asked by the front end before a private key is created or generated, so that it can obtain the
// signature PIN first: the same decision as DSFlag, from the caller's template.
bool CBaseToken::IsDSKey(const CK_ATTRIBUTE* templ, unsigned long count)
{
    // The card is asked inside a short transaction of its own, which is closed on the failure path
    // as well. The template is examined only afterwards, so an invalid one can throw without
    // leaving the transaction open.
    bool supported = false;
    BeginTransaction(nullptr, true, true);
    try {
        supported = IsDSSupported();
    } catch (...) {
        EndTransaction(nullptr, true);
        throw;
    }
    EndTransaction(nullptr, true);
    if (!supported)
        return false;

    // A template without a class is treated as a private key. One with a class must carry exactly
    // a CK_ULONG; it is copied out because the caller's buffer need not be aligned.
    const CK_ATTRIBUTE* cls = Entry(templ, count, CKA_CLASS);
    if (cls != nullptr) {
        if (cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG))
            throw ckeAttributeValueInvalid();
        CK_ULONG value = 0;
        std::memcpy(&value, cls->pValue, sizeof value);
        if (value != CKO_PRIVATE_KEY)
            return false;
    }
    // An absent CKA_DECRYPT counts as able to decrypt here, whereas ExchangeFlag throws on it. A
    // "kss" name overrides either answer.
    const CK_ATTRIBUTE* decrypt = Entry(templ, count, CKA_DECRYPT);
    bool decryptCapable = !EntryIsFalse(decrypt);
    const CK_ATTRIBUTE* name = Entry(templ, count, CKA_ZET_FILE_NAME);
    if (EntryHasValue(name) && name->ulValueLen > 2 && std::memcmp(name->pValue, "kss", 3) == 0)
        decryptCapable = false;

    // An explicit request for authentication before each use is tested before the decrypt
    // capability, so it makes a DS key even of a key that can decrypt.
    const CK_ATTRIBUTE* always = Entry(templ, count, CKA_ALWAYS_AUTHENTICATE);
    if (EntryHasValue(always) && !EntryIsFalse(always))
        return true;
    if (decryptCapable)
        return false;
    if (m_dsCreationPolicy == 1)
        return true;
    if (m_dsCreationPolicy == 2)
        return DsPrefixMatch(Entry(templ, count, CKA_ID), Entry(templ, count, CKA_LABEL));
    return false;
}

// Decides between a DS key and an ordinary one. An explicit CKA_ALWAYS_AUTHENTICATE is binding: on
// another object type, or on a card without DS support, it is an error. A DS choice that comes
// from the policy or the id and label prefix is only a preference and falls back to an ordinary
// key when there is no support.
bool CBaseToken::DSFlag(const IPKCSObject& obj, ObjectType_t type, bool exchange)
{
    const CAttribute* always = obj.GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    bool ds = HasValue(always) && !IsFalse(always);
    if (ds && type != TOKEN_OBJECT_PRIVATE_KEY)
        throw ckeTemplateInconsistent();
    // The card is queried for private keys only. For other types this is false, which also
    // discards a policy or prefix match further down.
    const bool supported = type == TOKEN_OBJECT_PRIVATE_KEY && IsDSSupported();
    if (ds && !supported)
        throw ckeAttributeValueInvalid();
    if (!ds && !exchange)
        ds = m_dsCreationPolicy == 1 || DsPrefixMatch(TemplateOf(obj.GetAttribute(CKA_ID)),
                                                      TemplateOf(obj.GetAttribute(CKA_LABEL)));
    ds = ds && supported;
    // A signature PIN may have been obtained ahead of the creation; an ordinary key has no use for
    // it, so it is dropped now.
    if (!ds)
        ClearSignaturePin();
    return ds;
}

// Takes the length in bytes and compares it with the card's limits in bits: 256 bytes are 2048
// bits. Lengths move in steps of 16 bytes, or 32 in FIPS mode, so 144 bytes (1152 bits) pass the
// general step but are refused under FIPS.
void CBaseToken::CheckModulusLength(unsigned long bytes, bool privateKey)
{
    const unsigned long bits = bytes * 8;
    const unsigned long minBits = privateKey ? m_pCardAPI->GetMinRSAPrivateKeySizeInBits()
                                             : m_pCardAPI->GetMinRSAPublicKeySizeInBits();
    const unsigned long maxBits = privateKey ? m_pCardAPI->GetMaxRSAPrivateKeySizeInBits()
                                             : m_pCardAPI->GetMaxRSAPublicKeySizeInBits();
    if (FIPSMode() && bytes % 32 != 0)
        throw ckeKeySizeRange();
    if (bytes % 16 != 0 || bits < minBits || bits > maxBits)
        throw ckeKeySizeRange();
}

// Keys of private or Korvel-protected objects need the user's authentication, those of public
// objects are free. The DS flag changes the messaging type only for protected keys. The callers
// take ownership of the result.
IIEFAccessCondition* CBaseToken::KeyAccessCondition(const IPKCSObject& obj, bool ds) const
{
    const bool isProtected = obj.IsKorvelProtected() || !obj.IsPublic();
    const unsigned int sm = isProtected ? (ds ? 8u : 6u) : 4u;
    return CreateIEFAccessCondition(isProtected ? IIEFAccessCondition::IEF_USER
                                                : IIEFAccessCondition::IEF_FREE,
                                    m_userKeyType, static_cast<IBaseCardAPI::ESMTypes>(sm));
}

// Loads the container map from the given map object into m_pMapFile, where the later map update
// finds it. Handle 0 means there is no map object and gives null. Each successful call is paired
// with ReleaseMapObject; a failure while loading clears the contents here, so the caller has
// nothing to undo.
IPKCSObject* CBaseToken::TakeMapObject(unsigned long handle)
{
    if (handle == 0)
        return nullptr;
    // The caller locked it before the token lock (CMapObjectFirst).
    IPKCSObject* mapObject = RefreshHeldMapObject(handle);
    try {
        const CAttribute* value = mapObject->GetAttribute(CKA_VALUE);
        if (HasValue(value) && m_pMapFile != nullptr)
            m_pMapFile->SetData(Bytes(*value), value->ulValueLen);
    } catch (...) {
        ReleaseMapObject(mapObject);
        throw;
    }
    return mapObject;
}

// Forgets the loaded map contents so that they do not carry over into the next operation. The
// argument is not used, so it may be called with null.
void CBaseToken::ReleaseMapObject(IPKCSObject*)
{
    // The map object's lock is its caller's to give back.
    if (m_pMapFile != nullptr)
        m_pMapFile->ClearContents();
}

// Writes the public part of a DS key as its HPKC file. The file id takes the low seven bits of the
// key number and the name the low five bits of that id in hexadecimal: key number 0x93 gives
// 0x8613 and "ksp13", or "kxp13" for an exchange key. The exponent must be known by now, so
// CreateObject calls this after the key itself is on the card.
void CBaseToken::CreateHPKCFile(unsigned short keyNumber, unsigned long version, IPKCSObject& key,
                                unsigned char* modulus, unsigned long modulusLen,
                                unsigned char* exponent, unsigned long exponentLen, bool exchange)
{
    const unsigned short fid = static_cast<unsigned short>(0x8600 | (keyNumber & 0x7F));
    char name[17] = {};
    std::snprintf(name, sizeof name, "%s%x", exchange ? "kxp" : "ksp", fid & 0x1F);
    std::unique_ptr<IFID> file(GetHPKCSFID(fid, true, name));
    if (!file)
        throw ckeGeneralError();
    // HPKC ids are recorded with the data-object directory before the card file is made. A token
    // without that directory skips the step.
    CAdminFile* data = GetAdmin(TOKEN_OBJECT_DATA);
    if (data != nullptr)
        data->SetHPKCSIdAsOccupied(IObjectId::SCOPE_DS, *file);
    std::unique_ptr<IEFAccessCondition> ac(
        CreateEFAccessCondition(IEFAccessCondition::EF_FIRST_FREE_USER));
    // The id and label are optional: a missing one is passed as null with length 0.
    CAttribute* id = key.GetAttribute(CKA_ID);
    CAttribute* label = key.GetAttribute(CKA_LABEL);
    m_pCardAPI->CreateHPKC(*file, static_cast<unsigned int>(version),
                           id != nullptr ? Bytes(*id) : nullptr,
                           id != nullptr ? static_cast<unsigned int>(id->ulValueLen) : 0,
                           label != nullptr ? Bytes(*label) : nullptr,
                           label != nullptr ? static_cast<unsigned int>(label->ulValueLen) : 0,
                           modulus, static_cast<unsigned int>(modulusLen), exponent,
                           static_cast<unsigned int>(exponentLen), *ac, true);
}

// Rebuilds the whole map from the directory's slots and writes it in one update. Each slot takes
// four bytes: the first stays 0, then the key number, the container id and the validity. Slot 2
// thus fills offsets 9 to 11. As a side effect the object whose key number matches gets its file
// name from its container.
void CBaseToken::UpdateDSExistanceMap(CDsData* data, unsigned short index, const BaseObjectId& id,
                                      IPKCSObject& obj)
{
    // Slots beyond kDSSlots are not written. The 1000-byte image holds 250 slots of four bytes, so
    // kDSSlots must not grow past that without enlarging it.
    const unsigned short count = std::min<unsigned short>(index, CAdminFile::kDSSlots);
    std::vector<unsigned char> image(1000, 0);
    for (unsigned short i = 0; i < count && data != nullptr; ++i) {
        const BaseObjectId* key = data[i].GetId();
        if (key != nullptr) {
            // Both sides are cut to seven bits, the form in which the map stores key numbers. A
            // match in container 0x1a names the object "kss1a".
            if ((key->GetId() & 0x7F) == (id.GetId() & 0x7F)) {
                char name[17] = {};
                std::snprintf(name, sizeof name, "%s%x", "kss", data[i].GetContainerId() & 0xFF);
                SetValue(obj, CKA_ZET_FILE_NAME, name, std::strlen(name));
            }
            image[4u * i + 1] = static_cast<unsigned char>(key->GetId() & 0x7F);
        }
        // Container and validity are written for a slot without an id too; its key number byte
        // just stays 0.
        image[4u * i + 2] = data[i].GetContainerId();
        image[4u * i + 3] = data[i].IsValid() ? 1 : 0;
    }
    IFID* map = GetFileIdObject(FID_DS_EXISTENCE_MAP, false);
    if (map == nullptr)
        throw ckeGeneralError();
    // With no slots there is nothing to write and the map file stays as it is.
    if (count != 0)
        m_pCardAPI->UpdateBinary(*map, 0, static_cast<unsigned short>(4u * count), image.data(),
                                 false);
}

// ---- creation ----

void CBaseToken::CreateObject(unsigned long mapFileHandle, IObjectFactory& factory,
                              ObjectType_t type, IPKCSObject* obj, unsigned char* data,
                              unsigned long dataLen)
{
    CheckForTokenAccessibility();
    // Object types are multiples of 16 from 0x10 to 0x700, so 0x701 and 0x710 are both refused.
    // Passing this is not enough: the type must also have a directory.
    if (type == 0 || (type & 0xF) != 0 || type > 0x700 || obj == nullptr)
        throw ckeArgumentsBad();
    CAdminFile* admin = GetAdmin(type);
    if (admin == nullptr)
        throw ckeGeneralError();

    // Taken outside the try block because TakeMapObject cleans up after itself; from here on both
    // exits have to release it.
    IPKCSObject* mapObject = TakeMapObject(mapFileHandle);
    // These variables record how far the creation got. The handler at the end undoes only what
    // they show as done, so each must be set in step with the card operation it stands for.
    bool locked = false;
    std::unique_ptr<BaseObjectId> id;
    std::unique_ptr<IFID> objectFile, keyFile;
    bool fileCreated = false, keyCreated = false;
    unsigned long version = 0;
    try {
        // ---- the template, checked whole before the card changes ----
        bool exchange = false;
        if (type == TOKEN_OBJECT_PRIVATE_KEY) {
            Required(*obj, CKA_MODULUS);
            exchange = ExchangeFlag(*obj);
        }
        const bool ds = DSFlag(*obj, type, exchange);
        const bool isKey = IsKeyObjectType(type);
        const CAttribute* exponentGiven = obj->GetAttribute(CKA_PUBLIC_EXPONENT);
        const bool haveExponent = HasValue(exponentGiven);
        // The exponent is later copied into a 16-byte buffer, so a longer one is refused while
        // nothing has been changed.
        if (haveExponent && exponentGiven->ulValueLen > 16)
            throw ckeAttributeValueInvalid();
        switch (type) {
        case TOKEN_OBJECT_PUBLIC_KEY:
            CheckModulusLength(Required(*obj, CKA_MODULUS).ulValueLen, false);
            Required(*obj, CKA_PUBLIC_EXPONENT);
            break;
        // The public exponent is not demanded for a private key: when it is missing, it is read
        // back from the card once the key is there.
        case TOKEN_OBJECT_PRIVATE_KEY:
            CheckModulusLength(Required(*obj, CKA_MODULUS).ulValueLen, true);
            Required(*obj, CKA_PRIVATE_EXPONENT);
            break;
        case TOKEN_OBJECT_SECRET_KEY: {
            const CAttribute& keyType = Required(*obj, CKA_KEY_TYPE);
            Required(*obj, CKA_VALUE);
            CK_ULONG kt = 0;
            // Copies at most the size of kt, so a shorter value leaves the remaining bytes zero
            // and a longer one is not read past that size.
            std::memcpy(&kt, keyType.pValue, std::min<size_t>(sizeof kt, keyType.ulValueLen));
            if (kt == CKK_AES && !obj->IsAESKeyObject())
                throw ckeGeneralError();
            break;
        }
        // The hash attribute is overwritten after the reader is locked, and SetValue throws if it
        // is absent, so its presence is checked now.
        case TOKEN_OBJECT_X509_CERTIFICATE:
        case TOKEN_OBJECT_DATA:
            if (obj->GetAttribute(CKA_ZET_OBJECT_HASH) == nullptr)
                throw ckeGeneralError();
            break;
        default:
            break;
        }

        m_slot.LockSM();
        // Set only after the lock succeeded: a failed LockSM must not lead to an unlock or to an
        // attempt to undo a creation.
        locked = true;

        // ---- the id, the object file and the card key ----
        const IObjectId::ObjectScope_t area = CreationArea(*obj, ds);
        // Bytes to bits, for instance 256 to 2048. Other object types reserve their id with 0.
        const unsigned short keyBits =
            type == TOKEN_OBJECT_PRIVATE_KEY
                ? static_cast<unsigned short>(obj->GetAttribute(CKA_MODULUS)->ulValueLen * 8)
                : 0;
        IObjectId* reserved = admin->BeginCreateNoLocks(
            area, TemplateOf(obj->GetAttribute(CKA_ID)),
            TemplateOf(obj->GetAttribute(CKA_ZET_FILE_NAME)), exchange, keyBits, version, true);
        // A null or unexpected id means no slot could be had. The id is copied because the
        // clean-up needs it later, independent of the directory's own object.
        const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
        if (base == nullptr)
            throw ckeDeviceMemory();
        id.reset(new BaseObjectId(*base));
        ShortFID fileId(id->GetId());
        // A DS id already is the key number; for other objects it is a file id from which the card
        // key number is derived.
        const unsigned short keyNumber = ds ? id->GetId() : WEF2IEF(fileId);

        if (type == TOKEN_OBJECT_PUBLIC_KEY) {
            const CK_ULONG bits = obj->GetAttribute(CKA_MODULUS)->ulValueLen * 8;
            SetValue(*obj, CKA_MODULUS_BITS, &bits, sizeof bits);
        }
        // Holds the exponent apart from the object and is wiped afterwards. It may be filled from
        // the template or from the card, and is the source when the object's attribute is
        // rewritten below.
        OSServices::WipedBytes exponent(16, 0);
        unsigned long exponentLen = 0;
        if (haveExponent) {
            exponentLen = exponentGiven->ulValueLen;
            std::memcpy(exponent.data(), exponentGiven->pValue, exponentLen);
        }
        if (type == TOKEN_OBJECT_SECRET_KEY && obj->IsAESKeyObject())
            obj->SetAESKeyObjectValueLen(obj->GetAttribute(CKA_VALUE)->ulValueLen);
        // Gives the hash its full 20 bytes, all zero, before the object file is created from these
        // attributes.
        if (type == TOKEN_OBJECT_X509_CERTIFICATE || type == TOKEN_OBJECT_DATA) {
            const unsigned char zeros[20] = {};
            SetValue(*obj, CKA_ZET_OBJECT_HASH, zeros, sizeof zeros);
        }
        obj->SetVersionData(new BaseObjectVersionData(version, version, true));

        // A DS key has no object file of its own here, so fileCreated stays false and a failure
        // deletes none.
        if (!ds) {
            objectFile.reset(GetFIDFromObjectId(*id, id->GetId(), false));
            if (!objectFile)
                throw ckeGeneralError();
            // A key file is marked as being created until its last write: a reader that finds
            // the mark removes it with its key (BaseTokenLeftovers.cpp).
            CNewFileMark mark(*this, isKey ? ObjectFileImage::kMarkCreating
                                           : ObjectFileImage::kMarkChanging);
            CreateWEFObject(*objectFile, obj, false, type == TOKEN_OBJECT_PRIVATE_KEY);
            fileCreated = true;
        }
        obj->SetTokenId(*new BaseObjectId(*id));
        obj->SetTokenType(type);
        // The key may have become a DS key by policy or prefix; the attribute then has to say so
        // too.
        if (ds) {
            const unsigned char one = 1;
            SetValue(*obj, CKA_ALWAYS_AUTHENTICATE, &one, 1);
        }

        if (isKey) {
            keyFile.reset(GetFIDFromObjectId(*id, keyNumber, true));
            if (!keyFile)
                throw ckeGeneralError();
        }
        if (type == TOKEN_OBJECT_PUBLIC_KEY) {
            const CAttribute& modulus = Required(*obj, CKA_MODULUS);
            std::unique_ptr<IIEFAccessCondition> ac(KeyAccessCondition(*obj, false));
            // Set before the card call, unlike fileCreated: if the call fails halfway, the
            // clean-up still tries to remove the key.
            keyCreated = true;
            m_pCardAPI->CreatePublicRSAKey(*keyFile, Bytes(modulus), modulus.ulValueLen,
                                           exponent.data(), exponentLen, ac.get());
        } else if (type == TOKEN_OBJECT_PRIVATE_KEY) {
            const CAttribute& modulus = Required(*obj, CKA_MODULUS);
            std::unique_ptr<IIEFAccessCondition> ac(KeyAccessCondition(*obj, ds));
            const CAttribute& privateExponent = Required(*obj, CKA_PRIVATE_EXPONENT);
            // The order matters: the loop below puts the first two parts into one buffer and the
            // other three into the second. One missing part rules out the CRT form.
            const CAttribute* crt[5] = {
                obj->GetAttribute(CKA_PRIME_1), obj->GetAttribute(CKA_PRIME_2),
                obj->GetAttribute(CKA_EXPONENT_1), obj->GetAttribute(CKA_EXPONENT_2),
                obj->GetAttribute(CKA_COEFFICIENT)};
            const bool allCrt = std::all_of(crt, crt + 5, HasValue);
            // The key material travels under the verified signature PIN for DS keys and under
            // secure messaging for others. Whichever was opened must be closed on both paths by
            // closeChannel.
            if (ds)
                VerifySignaturePin();
            else
                m_pCardAPI->StartSecureMessaging();
            auto closeChannel = [&] {
                if (ds)
                    ClearSignaturePin();
                else
                    m_pCardAPI->EndSecureMessaging();
            };
            try {
                // A DS key goes into the key object the signature application holds already,
                // which stays whatever happens.
                keyCreated = !ds;
                // The card splits p || q and dp || dq || qinv into parts of equal length: each
                // part goes in half the modulus long, shorter ones with leading zeros. A key
                // with a part that does not fit goes in the plain form.
                const unsigned long half = modulus.ulValueLen / 2;
                OSServices::WipedBytes p, d;
                bool crtFits = allCrt;
                for (int i = 0; crtFits && i < 5; ++i) {
                    const unsigned char* value = Bytes(*crt[i]);
                    unsigned long length = crt[i]->ulValueLen;
                    // With a 256-byte modulus, half is 128: a prime of 129 bytes with a leading
                    // zero loses that byte, one of 127 bytes gains a zero in front. The first
                    // buffer ends with 256 bytes and the second with 384. A part still too long
                    // ends the loop, and the partly filled buffers go unused.
                    while (length > half && *value == 0) {
                        ++value;
                        --length;
                    }
                    crtFits = length <= half;
                    OSServices::WipedBytes& into = i < 2 ? p : d;
                    if (crtFits) {
                        into.insert(into.end(), half - length, 0);
                        into.insert(into.end(), value, value + length);
                    }
                }
                // The CRT form also needs the public exponent from the template, since only the
                // plain form below reads a missing one back.
                if (crtFits && haveExponent && m_pCardAPI->CardSupportsRsaCrt(ds)) {
                    m_pCardAPI->CreatePrivateCRTRSAKey(
                        *keyFile, exponent.data(), exponentLen, Bytes(modulus), modulus.ulValueLen,
                        p.data(), p.size(), d.data(), d.size(), data, dataLen, ac.get(), ds);
                } else {
                    m_pCardAPI->CreatePrivateRSAKey2(
                        *keyFile, Bytes(modulus), modulus.ulValueLen, exponent.data(), exponentLen,
                        Bytes(privateExponent), privateExponent.ulValueLen, data, dataLen, ac.get(),
                        ds);
                    // The length goes in as the buffer's capacity and comes back as the actual
                    // length, cut to the buffer in case more is reported. This happens before the
                    // channel is closed.
                    if (!haveExponent) {
                        exponentLen = exponent.size();
                        m_pCardAPI->GetRSAPubExp(*keyFile, exponent.data(), &exponentLen);
                        exponentLen = std::min<unsigned long>(exponentLen, exponent.size());
                    }
                }
            } catch (...) {
                // An error while closing is swallowed so that the caller sees the reason the key
                // could not be created.
                try {
                    closeChannel();
                } catch (...) {
                }
                throw;
            }
            // Here an error while closing is not swallowed: it fails the creation and the key is
            // taken away again.
            closeChannel();
            if (data != nullptr && dataLen != 0)
                obj->SetCreationData(true);
            // Puts the exponent, possibly just read from the card, into the object before its
            // final write.
            SetValue(*obj, CKA_PUBLIC_EXPONENT, exponent.data(), exponentLen);
            if (ds)
                CreateHPKCFile(keyNumber, version, *obj, Bytes(modulus), modulus.ulValueLen,
                               exponent.data(), exponentLen, exchange);
        } else if (type == TOKEN_OBJECT_SECRET_KEY) {
            const CAttribute& keyType = Required(*obj, CKA_KEY_TYPE);
            const CAttribute& value = Required(*obj, CKA_VALUE);
            const CAttribute* extractable = obj->GetAttribute(CKA_EXTRACTABLE);
            // A key whose template does not mention CKA_EXTRACTABLE is created as not extractable.
            const bool canExtract = extractable != nullptr && !IsFalse(extractable);
            CK_ULONG kt = 0;
            std::memcpy(&kt, keyType.pValue, std::min<size_t>(sizeof kt, keyType.ulValueLen));
            // Lives until the end of this branch, so it spans the call that sends the key value.
            IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
            keyCreated = true;
            // Any type other than these two is created as a DES key.
            if (kt == CKK_AES)
                m_pCardAPI->CreateAESKey(*keyFile, Bytes(value), value.ulValueLen, canExtract);
            else if (kt == CKK_ZET_VENDOR)
                m_pCardAPI->CreateDivDESKey(*keyFile, Bytes(value), value.ulValueLen, canExtract);
            else
                m_pCardAPI->CreateDESKey(*keyFile, Bytes(value), value.ulValueLen, canExtract);
        }

        // The object becomes valid only once its card key exists; until then its file carried the
        // creating mark.
        if (!ds)
            SetObjectValidity(type, *id, ObjectFileImage::kMarkValid);
        // Writes the object again, now with what was set after the file was first created, such as
        // the token id and the public exponent.
        WriteObjectToFileAndHashToCard(obj, true, true);
        if (ds)
            UpdateDSExistanceMap(admin->GetDSExistMapContents(), admin->GetDSExistMapSize(), *id,
                                 *obj);
        if (isKey && !ds) {
            // The key is made with its file's last write: a failure of the container map now
            // would answer an error for a key that stays. The key goes on without its container,
            // as after a creation cut before the map was written (the next creation takes
            // another container).
            try {
                UpdateMapFileUnderReaderLock(mapObject, factory, version);
            } catch (...) {
            }
        } else {
            // For DS keys, certificates and data a failing map update does fail the creation and
            // leads to the clean-up below.
            UpdateMapFileUnderReaderLock(mapObject, factory, version);
        }
        // Cleared before unlocking: the object is complete, so an error from UnlockSM must not
        // cause it to be deleted.
        locked = false;
        m_slot.UnlockSM();
    } catch (...) {
        // Before the lock there was no card change to undo. After it, the removal runs while the
        // lock is still held, and each clean-up step swallows its own errors so that the original
        // exception is the one rethrown.
        if (locked) {
            AbandonCreation(*admin, *obj, id.get(), fileCreated ? objectFile.get() : nullptr,
                            keyCreated ? keyFile.get() : nullptr);
            try {
                m_slot.UnlockSM();
            } catch (...) {
            }
            try {
                ClearSignaturePin();
            } catch (...) {
            }
        }
        ReleaseMapObject(mapObject);
        try {
            admin->ReadDSExistanceMapNoLocks(true);
        } catch (...) {
        }
        throw;
    }
    ReleaseMapObject(mapObject);
}

// Undoes a partial creation; a null argument means that part was not made. Each step has its own
// handler, so one failure does not stop the next. The key goes before the object file: if this is
// cut short in between, the remaining file still has its creating mark and a later reader can
// finish the removal.
void CBaseToken::AbandonCreation(CAdminFile& admin, IPKCSObject& obj, BaseObjectId* id,
                                 IFID* objectFile, IFID* keyFile)
{
    if (keyFile != nullptr) {
        try {
            m_pCardAPI->DeleteFile(*keyFile);
        } catch (...) {
        }
    }
    if (objectFile != nullptr) {
        try {
            m_pCardAPI->DeleteFile(*objectFile);
        } catch (...) {
        }
    }
    if (id != nullptr) {
        try {
            // The directory call wants a counter, whose value is of no interest here. The id is
            // given back last, after both files were dealt with.
            unsigned long counter = 0;
            admin.BeginRemoveNoLocks(id->GetScope(),
                                     TemplateOf(obj.GetAttribute(CKA_ZET_FILE_NAME)), *id, counter);
        } catch (...) {
        }
    }
}

// Names the current thread as owner of the reader lock for the duration of the map update, because
// the caller already holds that lock. The former owner is put back on success and on failure
// alike; otherwise this thread would still be taken for the owner after the lock is gone.
void CBaseToken::UpdateMapFileUnderReaderLock(IPKCSObject* mapObject, IObjectFactory& factory,
                                              unsigned long version)
{
    const std::thread::id former = m_readerLockOwner.exchange(std::this_thread::get_id());
    try {
        UpdateMapFileObject(mapObject, factory, version, false);
    } catch (...) {
        m_readerLockOwner = former;
        throw;
    }
    m_readerLockOwner = former;
}
