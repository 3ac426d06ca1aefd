#pragma once
// NimbaToken over the simulated Token card (strict access conditions) with token objects laid on
// the card as the engine writes them: object files made from an object's image, the card cache
// counter raised so that every directory is listed again, and the card file of an object read
// back for comparison.
#include <memory>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NimbaTokenFixture.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"
#include "token/BaseObjectVersionData.h"
#include "token/ObjectFileImage.h"

class NimbaTokenWithObjectFiles : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        card->setStrict(true);
    }

    // The token's card frame for a scope (also when an assertion leaves it early).
    class CardFrame {
    public:
        explicit CardFrame(CBaseToken& token) : m_token(token)
        {
            m_token.BeginTransaction(nullptr, false, false);
        }
        ~CardFrame() { m_token.EndTransaction(nullptr, false); }
        CardFrame(const CardFrame&) = delete;
        CardFrame& operator=(const CardFrame&) = delete;

    private:
        CBaseToken& m_token;
    };

    // A valid token of the card in the reader.
    void StartToken()
    {
        MakeToken();
        token->CheckValidity(false, true);
        ASSERT_TRUE(token->Valid());
    }

    // A public data object in memory, as an application would have created it.
    static std::unique_ptr<CDataPKCSObject>
    DataObject(const std::string& label, const std::string& value, unsigned long counter = 7)
    {
        auto obj = std::make_unique<CDataPKCSObject>(true, nullptr);
        const CK_ULONG cls = CKO_DATA;
        obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        const CK_BBOOL no = CK_FALSE;
        obj->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
        obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
        obj->GetAttribute(CKA_VALUE)->SetValue(value.data(), value.size());
        obj->SetIsPublic(true);
        obj->SetTokenType(TOKEN_OBJECT_DATA);
        obj->SetVersionData(new BaseObjectVersionData(counter, 0, true));
        return obj;
    }

    static std::unique_ptr<CX509CertificatePKCSObject> Certificate(const std::string& label,
                                                                   const std::string& value)
    {
        auto obj = std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
        const CK_ULONG cls = CKO_CERTIFICATE;
        obj->GetAttribute(CKA_CLASS)->SetValue(&cls, sizeof cls);
        const CK_ULONG type = CKC_X_509;
        obj->GetAttribute(CKA_CERTIFICATE_TYPE)->SetValue(&type, sizeof type);
        const CK_BBOOL no = CK_FALSE;
        obj->GetAttribute(CKA_PRIVATE)->SetValue(&no, 1);
        obj->GetAttribute(CKA_LABEL)->SetValue(label.data(), label.size());
        obj->GetAttribute(CKA_VALUE)->SetValue(value.data(), value.size());
        obj->SetIsPublic(true);
        obj->SetTokenType(TOKEN_OBJECT_X509_CERTIFICATE);
        obj->SetVersionData(new BaseObjectVersionData(7, 0, true));
        return obj;
    }

    // The image the engine makes of obj as file fileId (marked valid).
    static cardsim::Bytes Image(const IPKCSObject& obj, unsigned short fileId)
    {
        cardsim::Bytes image(ObjectFileImage::kMaxFileSize);
        unsigned short len = static_cast<unsigned short>(image.size());
        ObjectFileImage::Dump(fileId, obj, image.data(), &len);
        image.resize(len);
        return image;
    }

    cardsim::Node* PublicDF() { return card->model().mf().child(0x3000)->child(0x3001); }

    // The bytes of a file of the PUBLIC DF (empty when there is none).
    cardsim::Bytes PublicFile(unsigned short fid)
    {
        cardsim::Node* file = PublicDF()->child(fid);
        return file != nullptr ? file->data : cardsim::Bytes();
    }

    // Lays a file with these bytes into the PUBLIC DF (free to read and write), as a card writer
    // of this system would have left it.
    void PutPublicFile(unsigned short fid, const cardsim::Bytes& bytes)
    {
        auto file = std::make_unique<cardsim::Node>();
        file->kind = cardsim::NodeKind::EF;
        file->fid = fid;
        file->sec = cardsim::Bytes(8, 0);
        file->data = bytes;
        file->lcs = 0x04;
        card->model().addNode(*PublicDF(), std::move(file));
    }

    // Writes obj as object file fileId of the PUBLIC DF through the token (the engine's image),
    // then raises the card counter as every writer does, so that every directory is listed again.
    void CreatePublicObject(const IPKCSObject& obj, unsigned short fileId)
    {
        FidInNIMBAPathFID fid(PublicFID(), fileId);
        token->BeginTransaction(nullptr, false, false);
        try {
            token->CreateWEFObject(fid, &obj, true, false);
            RaiseCounter();
        } catch (...) {
            token->EndTransaction(nullptr, false);
            throw;
        }
        token->EndTransaction(nullptr, false);
    }

    // The user PIN verified on the card (what a user login leaves), which opens the writes of
    // the counter file.
    void VerifyUserPinOnCard()
    {
        KOInNIMBAPathFID userPin(NIMBAMFFID(), 0x20);
        unsigned char pin[] = {'1', '2', '3', '4'};
        token->CardAPI().VerifyPIN(userPin, pin, sizeof pin);
    }

    // What another writer does after changing the card: the card cache counter goes up.
    void RaiseCounter()
    {
        VerifyUserPinOnCard();
        unsigned long counter = 0;
        token->ReadCacheCounter(counter, false);
        token->IncrementCacheCounter(counter);
        token->WriteCacheCounter(counter);
    }

    // The READ BINARY commands of the APDU log.
    std::vector<cardsim::ApduLogEntry> Reads() const
    {
        std::vector<cardsim::ApduLogEntry> reads;
        for (const cardsim::ApduLogEntry& e : card->apduLog())
            if (e.command.size() > 1 && e.command[1] == 0xB0)
                reads.push_back(e);
        return reads;
    }
};
