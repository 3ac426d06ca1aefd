// Objects looked up by handle for reading, updating or a cryptographic operation, and released
// again. A token object is checked against the card at each lookup: a copy whose card file
// changed or vanished is refused, a stale one read again. The loss of the card, the token or the
// login met on the way (an expired or changed PIN too) is reported as such, not as a refused
// handle, and so is the card's failure to answer a read twice.
#include <optional>

#include "objects/PKCSObject.h"
#include "operations/ObjectReadFailure.h"
#include "operations/ReaderLock.h"
#include "services/ckExcept.h"

namespace {

enum class LookupKind { Read, Update, Operation };

// The element of handle with a hold on its collection; anything but an object is refused.
CPKCSObject* HoldObject(unsigned long handle)
{
    CSuperCollection* registry = CSuperCollection::ms_pCollections;
    if (registry == nullptr)
        throw ckeObjectHandleInvalid();
    CHandleObject* element = registry->GetObjectByHandleWithRef(handle);
    CPKCSObject* obj = dynamic_cast<CPKCSObject*>(element);
    if (obj == nullptr) {
        registry->ReleaseObject(element);
        throw ckeObjectHandleInvalid();
    }
    return obj;
}

void DropHold(CPKCSObject* obj)
{
    try {
        obj->Release();
    } catch (...) {
        // The object lock is given back in any case; its error is not the caller's.
    }
    if (CSuperCollection::ms_pCollections != nullptr)
        CSuperCollection::ms_pCollections->ReleaseObject(obj);
}

// The refresh of a token object held by a lookup. The transactions' openings (with the PIN
// verification) are the card's steps: their failure is never the object's.
void Refresh(CPKCSObject& obj, LookupKind kind)
{
    if (!obj.IsValid() || obj.Token() == nullptr)
        throw ckeObjectHandleInvalid();
    IToken& token = *obj.Token();
    if (kind == LookupKind::Read) {
        bool stale;
        {
            std::optional<CTokenTransaction> check;
            ObjectReadFailure::CardStep([&] { check.emplace(token, false, true); });
            stale =
                UnderReaderLock(token, [&] { return token.ShouldObjectBeUpdatedFromToken(&obj); });
            check->End();
        }
        // A private object read again from the card needs the user verified on it.
        const bool verify = stale && token.IsPrivateId(obj.TokenId());
        std::optional<CTokenTransaction> update;
        ObjectReadFailure::CardStep([&] { update.emplace(token, verify, true); });
        UnderReaderLock(token, [&] { token.CheckAndUpdateObjectFromToken(&obj, false); });
        update->End();
        return;
    }
    ObjectReadFailure::CardStep([&] { token.BeginTransaction(nullptr, true, true); });
    try {
        UnderReaderLock(
            token, [&] { token.CheckAndUpdateObjectFromToken(&obj, kind == LookupKind::Update); });
    } catch (...) {
        try {
            token.EndTransaction(nullptr, true);
        } catch (...) {
            // The refresh's failure is the one reported.
        }
        throw;
    }
    // The transaction stays open until the object is released.
}

CPKCSObject* Lookup(unsigned long handle, LookupKind kind, bool refresh)
{
    CPKCSObject* obj = nullptr;
    IToken* token = nullptr;
    auto take = [&] {
        obj = HoldObject(handle);
        if (kind == LookupKind::Read)
            obj->GetShared();
        else
            obj->GetExclusive();
        token = obj->Token();
    };
    take();
    if (!obj->IsToken() || (kind == LookupKind::Read && !refresh))
        return obj;
    // The loss of the card, the token or the login goes on as it is (a PIN changed by another
    // process goes to the call frame, which logs the session out and answers
    // CKR_PIN_INCORRECT); a read the card failed is made once more, with the object taken again,
    // and its second failure is the call's; only the object's own trouble refuses its handle.
    bool first = true;
    const bool read = ObjectReadFailure::ReadOnceMoreAfterCardFailure(
        token,
        [&] {
            if (!first)
                take();
            first = false;
        },
        [&] { Refresh(*obj, kind); },
        [&] {
            DropHold(obj);
            obj = nullptr;
        });
    if (read)
        return obj;
    throw ckeObjectHandleInvalid();
}

void ReleaseAfterTransaction(CPKCSObject* obj)
{
    if (obj == nullptr)
        return;
    if (obj->IsToken() && obj->Token() != nullptr) {
        try {
            obj->Token()->EndTransaction(nullptr, true);
        } catch (...) {
            // A release never fails on its transaction.
        }
    }
    DropHold(obj);
}

} // namespace

CPKCSObject* CPKCSObject::GetObjectForRead(unsigned long handle, bool refresh)
{
    return Lookup(handle, LookupKind::Read, refresh);
}

CPKCSObject* CPKCSObject::GetObjectForUpdate(unsigned long handle)
{
    return Lookup(handle, LookupKind::Update, true);
}

CPKCSObject* CPKCSObject::GetObjectForOperation(unsigned long handle)
{
    return Lookup(handle, LookupKind::Operation, true);
}

void CPKCSObject::ReleaseObject(CPKCSObject* obj)
{
    if (obj != nullptr)
        DropHold(obj);
}

void CPKCSObject::ReleaseObjectAfterUpdate(CPKCSObject* obj)
{
    ReleaseAfterTransaction(obj);
}

void CPKCSObject::ReleaseObjectAfterOperation(CPKCSObject* obj)
{
    ReleaseAfterTransaction(obj);
}
