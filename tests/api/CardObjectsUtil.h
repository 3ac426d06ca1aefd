#pragma once
// Card objects for the front-end tests: objects laid on the card through a slot's own token as
// the library's writer leaves them (the user PIN verified, the object file written, the card
// counter raised, so every directory is listed again), and template entries for tables.
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NIMBAToken.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectVersionData.h"
#include "token/BaseToken.h"

namespace apitest {

// A template entry over a copy of a text (its bytes as given, no terminating zero unless the text
// has one) that lives as long as the test program, so tables of entries can be built from
// temporaries.
inline CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    static std::deque<std::string> kept;
    kept.push_back(value);
    return {type, &kept.back()[0], kept.back().size()};
}

template <typename T>
CK_ATTRIBUTE Value(CK_ATTRIBUTE_TYPE type, T& value)
{
    return {type, &value, sizeof value};
}

// The token of a slot, as the library built it.
inline CBaseToken& SlotToken(CK_SLOT_ID slot)
{
    CSlotListLock hold(*CSlotVector::ms_pSlots);
    auto* token = dynamic_cast<CBaseToken*>(CSlotVector::ms_pSlots->Get(slot)->GetToken());
    if (token == nullptr)
        throw std::runtime_error("the slot has no token");
    return *token;
}

// Writes obj as object file fileId of the PUBLIC DF (or the PRIVATE DF) of the slot's card.
inline void LayOnCard(CK_SLOT_ID slot, const std::string& userPin, const IPKCSObject& obj,
                      unsigned short fileId, bool inPrivateDF)
{
    CBaseToken& token = SlotToken(slot);
    auto& nimba = dynamic_cast<NimbaToken&>(token);
    token.BeginTransaction(nullptr, false, false);
    try {
        KOInNIMBAPathFID userPinKey(NIMBAMFFID(), 0x20);
        std::string pin = userPin;
        nimba.CardAPI().VerifyPIN(userPinKey, reinterpret_cast<unsigned char*>(&pin[0]),
                                  pin.size());
        if (inPrivateDF) {
            FidInNIMBAPathFID file(PrivateFID(), fileId);
            token.CreateWEFObject(file, &obj, true, false);
        } else {
            FidInNIMBAPathFID file(PublicFID(), fileId);
            token.CreateWEFObject(file, &obj, true, false);
        }
        unsigned long counter = 0;
        token.ReadCacheCounter(counter, false);
        token.IncrementCacheCounter(counter);
        token.WriteCacheCounter(counter);
    } catch (...) {
        token.EndTransaction(nullptr, false);
        throw;
    }
    token.EndTransaction(nullptr, false);
}

// A token data object as its card file holds it.
inline std::unique_ptr<CDataPKCSObject> CardData(const std::string& label, const std::string& value,
                                                 bool isPrivate)
{
    auto obj = std::make_unique<CDataPKCSObject>(true, nullptr);
    const CK_ULONG cls = CKO_DATA;
    const CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
    obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
    obj->GetAttribute(CKA_TOKEN)->SetValue(&yes, 1);
    obj->GetAttribute(CKA_PRIVATE)->SetValue(&priv, 1);
    obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
    obj->GetAttribute(CKA_VALUE)->SetValue(value.data(), value.size());
    obj->SetIsPublic(!isPrivate);
    obj->SetTokenType(TOKEN_OBJECT_DATA);
    obj->SetVersionData(new BaseObjectVersionData(1, 0, true));
    return obj;
}

inline std::unique_ptr<CX509CertificatePKCSObject>
CardCertificate(const std::string& label, const std::string& id, const std::string& value)
{
    auto obj = std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
    const CK_ULONG cls = CKO_CERTIFICATE, type = CKC_X_509;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
    obj->GetAttribute(CKA_CERTIFICATE_TYPE)->SetValue(&type, sizeof type);
    obj->GetAttribute(CKA_TOKEN)->SetValue(&yes, 1);
    obj->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
    obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
    obj->GetAttribute(CKA_ID)->SetValue(id.data(), id.size());
    obj->GetAttribute(CKA_VALUE)->SetValue(value.data(), value.size());
    obj->SetIsPublic(true);
    obj->SetTokenType(TOKEN_OBJECT_X509_CERTIFICATE);
    obj->SetVersionData(new BaseObjectVersionData(1, 0, true));
    return obj;
}

} // namespace apitest
