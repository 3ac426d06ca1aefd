// RSA key pairs generated on the card. The private key is always a token object (its object file
// and key object, or for a digital-signature key its key in the signature application with an
// HPKC file and a DS existence map entry); the public key is a token object with its own object
// file and, where the card can use one, its own key object, or a session object that only
// receives the generated modulus.
//
// The modulus size and the public exponent are checked against what the card generates and
// takes before anything is reserved. A generation that fails takes away what it made on the card
// (its ids, object files and the keys of the numbers the directory found free); when the card is
// gone for that, the next reading removes the half-made key files with their keys
// (BaseTokenLeftovers.cpp). The pair is made with the write that clears the private half's
// mark: a failure before it leaves nothing, and none after it fails the call.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "services/WipedBytes.h"
#include "services/zetPkcs11.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"
#include "token/ISlot.h"
#include "token/NewFileMark.h"
#include "token/ObjectFileImage.h"

namespace {

bool HasValue(const CAttribute* a)
{
    return a != nullptr && a->pValue != nullptr && a->ulValueLen > 0;
}

void SetInMemory(IPKCSObject& obj, unsigned long type, const void* value, unsigned long length)
{
    CAttribute* a = obj.GetAttribute(type);
    if (a == nullptr)
        throw ckeGeneralError();
    obj.SetAttributeValue(a, nullptr, value, length, false, false, false);
}

IObjectId::ObjectScope_t PublicKeyArea(const IPKCSObject& obj)
{
    if (obj.IsKorvelProtected())
        return IObjectId::SCOPE_KORVEL;
    return obj.IsPublic() ? IObjectId::SCOPE_PUBLIC : IObjectId::SCOPE_PRIVATE;
}

// The public exponent the card can use: odd and above 1, at most maxLength bytes once its
// leading zero bytes are dropped (00 01 00 01 is 65537). Anything else, also an empty value, is
// refused before the card is asked.
std::vector<unsigned char> UsableExponent(const CAttribute& given, unsigned long maxLength)
{
    const unsigned char* value = static_cast<const unsigned char*>(given.pValue);
    unsigned long length = value != nullptr ? given.ulValueLen : 0;
    while (length > 0 && *value == 0) {
        ++value;
        --length;
    }
    if (length == 0 || length > maxLength || (value[length - 1] & 1) == 0 ||
        (length == 1 && value[0] == 1))
        throw ckeAttributeValueInvalid();
    return std::vector<unsigned char>(value, value + length);
}

bool NonZero(const unsigned char* value, unsigned long length)
{
    return std::any_of(value, value + length, [](unsigned char b) { return b != 0; });
}

// An id the admin file numbered (number 0: none was free).
void RequireNumbered(const BaseObjectId& id)
{
    if (id.GetId() == 0)
        throw ckeDeviceMemory();
}

} // namespace

void CBaseToken::GenerateKeyPairObjects(unsigned long mapFileHandle, IObjectFactory& factory,
                                        IPKCSObject* publicObj, IPKCSObject* privateObj,
                                        unsigned char* data, unsigned long dataLen)
{
    CheckForTokenAccessibility();
    if (publicObj == nullptr || privateObj == nullptr)
        throw ckeArgumentsBad();
    const CAttribute* bitsAttr = publicObj->GetAttribute(CKA_MODULUS_BITS);
    if (!HasValue(bitsAttr) || bitsAttr->ulValueLen != sizeof(CK_ULONG))
        throw ckeGeneralError();
    CK_ULONG bits = 0;
    std::memcpy(&bits, bitsAttr->pValue, sizeof bits);
    if (FIPSMode() && bits % 256 != 0)
        throw ckeKeySizeRange();
    if (!m_pCardAPI->GeneratesRSAKeysOf(bits))
        throw ckeKeySizeRange();
    const unsigned long modulusBytes = bits / 8;
    const CAttribute* exponentAttr = publicObj->GetAttribute(CKA_PUBLIC_EXPONENT);
    if (exponentAttr == nullptr)
        throw ckeGeneralError();
    // The requested exponent, kept apart from the object whose attribute may change, as the
    // number it is (without leading zero bytes); both keys record that form.
    std::vector<unsigned char> exponent =
        UsableExponent(*exponentAttr, m_pCardAPI->MaxRSAPublicExponentLength());
    SetInMemory(*publicObj, CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
    CAdminFile* privateAdmin = GetAdmin(TOKEN_OBJECT_PRIVATE_KEY);
    CAdminFile* publicAdmin = GetAdmin(TOKEN_OBJECT_PUBLIC_KEY);
    if (privateAdmin == nullptr || publicAdmin == nullptr)
        throw ckeGeneralError();
    CKeyPairAdminFiles admins(*privateAdmin, *publicAdmin);

    IPKCSObject* mapObject = TakeMapObject(mapFileHandle);
    bool locked = false;
    // What this call made on the card, taken away again when it fails: the ids reserved, the
    // object files created and the card keys of numbers the directory found free (a DS key's
    // object was made beforehand and stays).
    std::unique_ptr<BaseObjectId> privateId, publicReserved;
    std::unique_ptr<IFID> privateFileMade, publicFileMade, privateKeyMade, publicKeyMade;
    unsigned long version = 0;
    try {
        const bool exchange = ExchangeFlag(*privateObj);
        const bool ds = DSFlag(*privateObj, TOKEN_OBJECT_PRIVATE_KEY, exchange);

        m_slot.LockSM();
        locked = true;

        std::unique_ptr<IIEFAccessCondition> privateAC(KeyAccessCondition(*privateObj, ds));
        std::unique_ptr<IIEFAccessCondition> publicAC(KeyAccessCondition(*publicObj, ds));
        const CAttribute* idAttr = privateObj->GetAttribute(CKA_ID);
        const CK_ATTRIBUTE* idTemplate = idAttr != nullptr ? &idAttr->ckAttrib() : nullptr;
        const IObjectId::ObjectScope_t privateArea = CreationArea(*privateObj, ds);
        const bool publicIsToken = publicObj->IsToken();

        BaseObjectId publicId(0, PublicKeyArea(*publicObj), "");
        if (!publicIsToken) {
            IObjectId* reserved =
                privateAdmin->BeginCreateNoLocks(privateArea, idTemplate, nullptr, exchange,
                                                 static_cast<unsigned short>(bits), version, true);
            const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(reserved);
            if (base == nullptr)
                throw ckeDeviceMemory();
            privateId.reset(new BaseObjectId(*base));
            RequireNumbered(*privateId);
        } else {
            BaseObjectId privateNumbered(0, privateArea, "");
            admins.BeginCreateNoLocks(publicId.GetScope(), publicId, privateArea, privateNumbered,
                                      idTemplate, nullptr, exchange,
                                      static_cast<unsigned short>(bits), version);
            if (publicId.GetId() != 0)
                publicReserved.reset(new BaseObjectId(publicId));
            if (privateNumbered.GetId() != 0)
                privateId.reset(new BaseObjectId(privateNumbered));
            RequireNumbered(publicId);
            RequireNumbered(privateNumbered);
        }

        // Room for the modulus the card generates.
        const std::vector<unsigned char> placeholder(modulusBytes, 0);
        SetInMemory(*publicObj, CKA_MODULUS, placeholder.data(), placeholder.size());
        SetInMemory(*privateObj, CKA_MODULUS, placeholder.data(), placeholder.size());
        SetInMemory(*privateObj, CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
        privateObj->SetVersionData(new BaseObjectVersionData(version, version, true));
        if (publicIsToken)
            publicObj->SetVersionData(new BaseObjectVersionData(version, version, true));

        // The files are marked as being made by this generation: the private half's mark is
        // cleared first, and a public half in another DF names its private half in its mark,
        // so that a reader that finds them tells a made pair from a half-made one
        // (BaseTokenLeftovers.cpp).
        const bool linked = !ds && privateId->GetScope() == IObjectId::SCOPE_PRIVATE &&
                            publicId.GetScope() != IObjectId::SCOPE_PRIVATE;
        unsigned short publicKeyNumber = 0;
        if (publicIsToken) {
            CNewFileMark mark(*this,
                              linked ? static_cast<unsigned char>(ObjectFileImage::kMarkPairLink |
                                                                  (privateId->GetId() & 0x7F))
                                     : ObjectFileImage::kMarkChanging);
            ShortFID publicFile(publicId.GetId());
            publicKeyNumber = WEF2IEF(publicFile);
            std::unique_ptr<IFID> file(GetFIDFromObjectId(publicId, publicId.GetId(), false));
            if (!file)
                throw ckeGeneralError();
            CreateWEFObject(*file, publicObj, false, false);
            publicFileMade = std::move(file);
        }
        const unsigned short privateFileNumber =
            publicIsToken ? privateId->GetId()
                          : static_cast<unsigned short>(privateId->GetId() | 0x200);
        ShortFID privateFile(privateFileNumber);
        const unsigned short privateKeyNumber = ds ? privateId->GetId() : WEF2IEF(privateFile);
        if (!ds) {
            std::unique_ptr<IFID> file(GetFIDFromObjectId(*privateId, privateFileNumber, false));
            if (!file)
                throw ckeGeneralError();
            CNewFileMark mark(*this, ObjectFileImage::kMarkCreating);
            CreateWEFObject(*file, privateObj, false, true);
            privateFileMade = std::move(file);
        }

        // The pair: on a public key of another area (or none on the card) the public half goes
        // to the scratch key 0 of the public area.
        const bool sameArea = publicIsToken && publicId.GetScope() == privateId->GetScope();
        std::unique_ptr<IFID> privateKeyFile(
            GetFIDFromObjectId(*privateId, privateKeyNumber, true));
        std::unique_ptr<IFID> publicKeyFile;
        if (sameArea) {
            publicKeyFile.reset(GetFIDFromObjectId(publicId, publicKeyNumber, true));
        } else {
            const BaseObjectId scratch(
                0, publicIsToken ? publicId.GetScope() : IObjectId::SCOPE_PUBLIC, "");
            publicKeyFile.reset(GetFIDFromObjectId(scratch, 0, true));
        }
        if (!privateKeyFile || !publicKeyFile)
            throw ckeGeneralError();
        std::vector<unsigned char> modulus(modulusBytes, 0);
        unsigned long modulusLen = modulus.size();
        if (ds)
            VerifySignaturePin();
        // The numbers were free before this call (the directory asked the card): whatever the
        // card holds there after a failure is this call's.
        if (!ds)
            privateKeyMade.reset(GetFIDFromObjectId(*privateId, privateKeyNumber, true));
        if (sameArea)
            publicKeyMade.reset(GetFIDFromObjectId(publicId, publicKeyNumber, true));
        m_pCardAPI->GenerateRSAKeyPair(*publicKeyFile, *privateKeyFile, modulusBytes,
                                       exponent.data(), exponent.size(), data, dataLen,
                                       privateAC.get(), publicAC.get());
        m_pCardAPI->GetRSAModulus(*privateKeyFile, modulus.data(), &modulusLen);
        if (modulusLen > modulus.size() || !NonZero(modulus.data(), modulusLen))
            throw ckeDeviceError();
        modulus.resize(modulusLen);
        if (ds)
            ClearSignaturePin();

        if (data != nullptr && dataLen != 0)
            privateObj->SetCreationData(true);
        publicObj->SetTokenType(TOKEN_OBJECT_PUBLIC_KEY);
        if (publicIsToken)
            publicObj->SetTokenId(*new BaseObjectId(publicId));
        privateObj->SetTokenId(*new BaseObjectId(*privateId));
        privateObj->SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        if (ds) {
            const unsigned char one = 1;
            SetInMemory(*privateObj, CKA_ALWAYS_AUTHENTICATE, &one, 1);
        }
        if (publicIsToken && !sameArea && m_pCardAPI->CardSupportsPublicEncryptRSAkey()) {
            std::unique_ptr<IFID> own(GetFIDFromObjectId(publicId, publicKeyNumber, true));
            if (!own)
                throw ckeGeneralError();
            publicKeyMade.reset(GetFIDFromObjectId(publicId, publicKeyNumber, true));
            m_pCardAPI->CreatePublicRSAKey(*own, modulus.data(), modulus.size(), exponent.data(),
                                           exponent.size(), publicAC.get());
        }
        publicObj->SetAttributeValue(publicObj->GetAttribute(CKA_MODULUS), this, modulus.data(),
                                     modulus.size(), true, false, false);
        SetInMemory(*privateObj, CKA_MODULUS, modulus.data(), modulus.size());
        if (ds)
            CreateHPKCFile(privateKeyNumber, version, *privateObj, modulus.data(), modulus.size(),
                           exponent.data(), exponent.size(), exchange);

        if (!ds)
            SetObjectValidity(TOKEN_OBJECT_PRIVATE_KEY, *privateId, ObjectFileImage::kMarkValid);
        else
            UpdateDSExistanceMap(admins.GetDSExistMapContents(), admins.GetDSExistMapSize(),
                                 *privateId, *privateObj);
        // The pair is made, whatever happens to the public half's mark and the container map
        // now: a reader takes a public key file with its modulus and a mark that names a valid
        // private half (or the mark of an update) as complete, and a key without its container
        // as after a generation cut before the map was written (the next creation takes another
        // container). A failure here would answer an error for a pair that stays.
        if (publicIsToken) {
            try {
                SetObjectValidity(TOKEN_OBJECT_PUBLIC_KEY, publicId, ObjectFileImage::kMarkValid);
            } catch (...) {
            }
        }
        try {
            UpdateMapFileUnderReaderLock(mapObject, factory, version);
        } catch (...) {
        }
        locked = false;
        m_slot.UnlockSM();
    } catch (...) {
        if (locked) {
            // Best effort: with the card gone nothing of it happens, and the next reading of
            // the card removes what is left (BaseTokenLeftovers.cpp).
            if (privateId && !privateId->IsDS())
                AbandonCreation(*privateAdmin, *privateObj, privateId.get(), privateFileMade.get(),
                                privateKeyMade.get());
            if (publicReserved)
                AbandonCreation(*publicAdmin, *publicObj, publicReserved.get(),
                                publicFileMade.get(), publicKeyMade.get());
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
            admins.ReadDSExistanceMapNoLocks(true);
        } catch (...) {
        }
        throw;
    }
    ReleaseMapObject(mapObject);
}
