// CBaseToken: key files that an interrupted creation left on the card. A creation writes the
// object file marked as being changed (its first byte not 0) before the card makes the key, and
// marks it valid last; when the card goes away in between, a later reading finds a key file
// without its key: a public key holding the zero placeholder of its modulus, a private key whose
// key object is missing or holds no key yet, a secret key without its key object.
//
// Such a file is never shown. Where it is still marked it goes from the card with its key object
// (best effort: a card gone, or write-protected, keeps it), which gives its index and its
// container back to the next creation; a key file without the mark is only hidden. A marked key
// file that holds its key stays as it is: an update that stopped half-way leaves that too, and
// the object is complete.
#include <algorithm>
#include <memory>

#include "objects/PKCSObject.h"
#include "services/ckExcept.h"
#include "token/AdminFile.h"
#include "token/BaseObjectId.h"
#include "token/BaseToken.h"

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

void CBaseToken::CompleteKeyFromCard(IPKCSObject& obj, ObjectType_t type, const BaseObjectId& id,
                                     bool marked)
{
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
                                 bool marked)
{
    CAdminFile* admin = GetAdmin(type);
    if (marked && admin != nullptr && !IsWriteProtected()) {
        // The callers hold the reader's lock (the object directory stays in step) and the user
        // is verified for a private object.
        try {
            const IObjectId::ObjectScope_t scope = id.GetScope();
            admin->ReadFileContentsNoLocks(scope);
            // The key object goes unless another listed key has its number (a card written
            // before the numbers were kept apart).
            if (!admin->KeyNumberShared(scope, id.GetId())) {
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
