#pragma once
// The NIMBA token over the simulated Token card with token objects laid on the card, a session on
// it, and a user login as the engine keeps it: the login state of the token, the session's state,
// and at every verifying card transaction the user PIN verified on the card again.
#include <memory>
#include <string>
#include <vector>

#include "NIMBAToken/ObjectFilesFixture.h"
#include "objects/PKCSObject.h"
#include "token/doubles/TestDoubles.h"

// The token whose user verification is the card's user PIN "1234".
class CardObjectsToken : public NimbaTokenProbe {
public:
    using NimbaTokenProbe::NimbaTokenProbe;
    void VerifyToken() override
    {
        KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
        unsigned char pin[] = {'1', '2', '3', '4'};
        CardAPI().VerifyPIN(userPin, pin, sizeof pin);
    }
};

class TokenObjectsOnCard : public NimbaTokenWithObjectFiles {
protected:
    std::unique_ptr<CTestSession> session;

    void TearDown() override
    {
        session.reset();
        NimbaTokenWithObjectFiles::TearDown();
    }

    // A valid token of the card in the reader and a read-write session on it, nobody logged in.
    void StartSession()
    {
        token = std::make_unique<CardObjectsToken>(slot, TokenReaderName());
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
        token->CheckValidity(false, true);
        ASSERT_TRUE(token->Valid());
        session = std::make_unique<CTestSession>(token.get(), false, false);
    }
    void Login(bool user)
    {
        token->SetLoginState(user ? TOKEN_LOGIN_USER : TOKEN_LOGIN_NOBODY);
        session->SetState(user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    }

    // Writes obj as object file fileId of the PRIVATE DF, or of the PUBLIC DF for the maker's
    // private objects (the user PIN verified for it), then raises the card counter as every
    // writer does.
    void CreatePrivateObject(const IPKCSObject& obj, unsigned short fileId, bool inPublicDF = false)
    {
        FidInNIMBAPathFID fid(inPublicDF ? PathOfShortFID(PublicFID()) : PrivateFID(), fileId);
        token->BeginTransaction(nullptr, false, false);
        try {
            VerifyUserPinOnCard();
            token->CreateWEFObject(fid, &obj, true, false);
            RaiseCounter();
        } catch (...) {
            token->EndTransaction(nullptr, false);
            throw;
        }
        token->EndTransaction(nullptr, false);
    }

    // A private data object in memory.
    static std::unique_ptr<CDataPKCSObject> PrivateDataObject(const std::string& label,
                                                              const std::string& value)
    {
        auto obj = DataObject(label, value);
        const CK_BBOOL yes = CK_TRUE;
        obj->GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
        obj->SetIsPublic(false);
        return obj;
    }

    // The token object of a card object, in the token's collection, as a search makes it.
    CK_ULONG Adopt(TokenObjectType_t type, unsigned short fileId, IObjectId::ObjectScope_t scope)
    {
        BaseObjectId id(fileId, scope, "");
        CPKCSObject* obj = nullptr;
        CExclusiveLocker hold(token->ObjectCollection());
        token->BeginTransaction(nullptr, true, true);
        try {
            CPKCSObject::CreateExistingObject(token.get(), &obj, type, id, KEY_KIND_RSA, true);
        } catch (...) {
            token->EndTransaction(nullptr, true);
            throw;
        }
        token->EndTransaction(nullptr, true);
        return obj->GetHandle();
    }

    // C_SetAttributeValue's road: the object held for an update, its attributes set, released.
    void SetAttributes(CK_ULONG handle, std::vector<CK_ATTRIBUTE> templ)
    {
        CPKCSObject* obj = CPKCSObject::GetObjectForUpdate(handle);
        try {
            obj->SetAttributes(0, templ.data(), templ.size());
        } catch (...) {
            CPKCSObject::ReleaseObjectAfterUpdate(obj);
            throw;
        }
        CPKCSObject::ReleaseObjectAfterUpdate(obj);
    }

    // The attribute's value as text, read through a lookup.
    static std::string ValueOf(CK_ULONG handle, CK_ATTRIBUTE_TYPE type)
    {
        CPKCSObject* obj = CPKCSObject::GetObjectForRead(handle, true);
        const CAttribute* a = obj->GetAttribute(type);
        std::string text = a != nullptr && a->pValue != nullptr
                               ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
                               : "<none>";
        CPKCSObject::ReleaseObject(obj);
        return text;
    }

    // The commands of the APDU log with this INS; a chained command counts once (the parts
    // before its last carry the chaining bit 0x10 of the class byte).
    size_t CommandsWith(unsigned char ins) const
    {
        size_t n = 0;
        for (const cardsim::ApduLogEntry& e : card->apduLog())
            if (e.command.size() > 1 && e.command[1] == ins && (e.command[0] & 0x10) == 0)
                ++n;
        return n;
    }

    static constexpr unsigned char kInsReallocate = 0x32;
    static constexpr unsigned char kInsCreate = 0xE0;
    static constexpr unsigned char kInsDelete = 0xE4;
    static constexpr unsigned char kInsUpdateBinary = 0xD6;
};
