// CBaseToken: object files that an interrupted creation or deletion left on the card. Byte 0 of
// an object file says which writer was at work on it (ObjectFileImage.h).
//
// A key creation writes its files with the creation mark before the card makes the key and
// clears the mark as its last step; a key pair's public half carries the number of its private
// half instead, and the private half's mark is cleared before the public one's. A key file still
// marked as being created is the half-made result of a creation that never answered CKR_OK: it
// goes with its key object, and a public half goes with it while its private half is not made.
// A deletion marks the object file first: a file marked so is gone, whatever its type.
//
// Such files are never shown. They go from the card with their key object (best effort: a card
// gone, or write-protected, keeps them, and a later reading tries again), which gives their
// index and their container back to the next creation. Files of an older creation, marked as
// being changed, are recognised by what they lack: a public key holding the zero placeholder of
// its modulus, a private key whose key object is missing or holds no key yet, a secret key
// without its key object. A key file marked as being changed that holds its key stays as it is:
// an update that stopped half-way leaves that, and the object is complete.
#include <algorithm>
#include <memory>

#include "objects/PKCSObject.h"
#include "services/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseObjectId.h"
#include "token/BaseToken.h"
#include "token/ObjectFileImage.h"

namespace {

// A value that is a number other than zero.
bool HoldsNumber(const CAttribute* a)
{
    if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0)
        return false;
    const unsigned char* value = static_cast<const unsigned char*>(a->pValue);
    return std::any_of(value, value + a->ulValueLen, [](unsigned char b) { return b != 0; });
}

} // namespace

bool CBaseToken::PairPartnerMade(unsigned char mark)
{
    CAdminFile* privateKeys = GetAdmin(TOKEN_OBJECT_PRIVATE_KEY);
    if (privateKeys == nullptr)
        throw ckeGeneralError();
    std::unique_ptr<IObjectId> partner(
        privateKeys->ObjectIdFromIndex(mark & 0x7F, IObjectId::SCOPE_PRIVATE));
    const BaseObjectId& base = ObjectIdOf(*partner);
    std::unique_ptr<IFID> file(GetFIDFromObjectId(base, base.GetId(), false));
    if (!file)
        throw ckeFunctionFailed();
    unsigned char first[ObjectFileImage::kHeaderSize] = {};
    unsigned short len = sizeof first;
    try {
        m_pCardAPI->ReadBinary(*file, 0, &len, first);
    } catch (const ckExcept&) {
        if (!LastCardErrorWasFileNotFound())
            throw;
        return false;
    }
    // The partner's own file: it names itself and is complete.
    return len == sizeof first && ((first[2] << 8) | first[3]) == base.GetId() &&
           first[0] == ObjectFileImage::kMarkValid;
}

void CBaseToken::CompleteKeyFromCard(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                     unsigned char mark)
{
    const bool key = IsKeyObjectType(type);
    if (mark == ObjectFileImage::kMarkDeleting || (key && mark == ObjectFileImage::kMarkCreating))
        DropHalfMadeKey(obj, type, id, true);
    if (!key)
        return;
    const bool marked = mark != ObjectFileImage::kMarkValid;
    if (type == TOKEN_OBJECT_PUBLIC_KEY && (mark & ObjectFileImage::kMarkPairLink) != 0) {
        if (!PairPartnerMade(mark))
            DropHalfMadeKey(obj, type, id, true);
        // The pair was made; only the public half's own mark was not cleared any more. Cleared
        // now (best effort: it is cleared at the next reading otherwise).
        if (!IsWriteProtected()) {
            try {
                BaseObjectId own(id);
                SetObjectValidity(type, own, ObjectFileImage::kMarkValid);
            } catch (...) {
            }
        }
    }
    switch (type) {
    case TOKEN_OBJECT_PUBLIC_KEY:
        if (!HoldsNumber(obj.GetAttribute(CKA_MODULUS)))
            DropHalfMadeKey(obj, type, id, marked);
        return;
    case TOKEN_OBJECT_PRIVATE_KEY:
        try {
            CompletePrivateKeyFromCard(obj);
        } catch (const ckExcept&) {
            if (!marked || !LastCardErrorWasKeyMissing())
                throw;
            DropHalfMadeKey(obj, type, id, marked);
        }
        // The object file holds the zero placeholder; the modulus is the card key's.
        if (!HoldsNumber(obj.GetAttribute(CKA_MODULUS)))
            DropHalfMadeKey(obj, type, id, marked);
        return;
    case TOKEN_OBJECT_SECRET_KEY:
        if (marked) {
            ShortFID objectFile(id.GetId());
            std::unique_ptr<IFID> key(GetFIDFromObjectId(id, WEF2IEF(objectFile), true));
            if (!key)
                throw ckeFunctionFailed();
            try {
                m_pCardAPI->SelectEF(*key, nullptr);
            } catch (const ckExcept&) {
                if (!LastCardErrorWasKeyMissing())
                    throw;
                DropHalfMadeKey(obj, type, id, marked);
            }
        }
        return;
    default:
        return;
    }
}

void CBaseToken::DropHalfMadeKey(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                 bool marked, bool withKey)
{
    CAdminFile* admin = GetAdmin(type);
    const bool isKey = withKey && IsKeyObjectType(type);
    if (marked && admin != nullptr && !IsWriteProtected()) {
        // The callers hold the reader's lock (the object directory stays in step) and the user
        // is verified for a private object.
        try {
            const IObjectId::ObjectScope_t scope = id.GetScope();
            admin->ReadFileContentsNoLocks(scope);
            // The key object goes unless another listed key has its number (a card written
            // before the numbers were kept apart).
            if (isKey && !admin->KeyNumberShared(scope, id.GetId())) {
                ShortFID objectFile(id.GetId());
                std::unique_ptr<IFID> key(GetFIDFromObjectId(id, WEF2IEF(objectFile), true));
                if (!key)
                    throw ckeFunctionFailed();
                try {
                    m_pCardAPI->DeleteFile(*key);
                } catch (const ckExcept&) {
                    if (!LastCardErrorWasFileNotFound())
                        throw;
                }
            }
            std::unique_ptr<IFID> file(GetFIDFromObjectId(id, id.GetId(), false));
            if (!file)
                throw ckeFunctionFailed();
            m_pCardAPI->DeleteFile(*file);
            BaseObjectId forget(id);
            const CAttribute* name = obj.GetAttribute(CKA_ZET_FILE_NAME);
            unsigned long counter = 0;
            admin->BeginRemoveNoLocks(scope, name != nullptr ? &name->ckAttrib() : nullptr, forget,
                                      counter);
        } catch (...) {
            // Left on the card; hidden all the same, and taken away at a later reading.
        }
    }
    throw ckeObjectHandleInvalid();
}
