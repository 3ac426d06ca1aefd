#pragma once
// The token's card-file collaborators (cache counter, hash file, admin files) over the simulated
// Token card: a stand-in for the card token's answers (file locations, the map file's id, the
// second transport key, new access conditions) and a per-token block of this process.
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "NIMBAToken/CardApiFixture.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAFID.h"
#include "services/FSSharedMemory.h"
#include "token/BaseObjectId.h"
#include "token/CacheCounter.h"
#include "token/FSTokenSharedMemory.h"
#include "token/HashFile.h"

// The NIMBA token's answers as the card token gives them: object files by their id in the public
// DF (public and maker's objects) or the private DF, the map file at 0x867F, transport key 2 as
// key 0x02 of the MF.
class TestCardToken : public ICacheCounterToken, public IHashFileToken {
public:
    TestCardToken(NimbaCardAPI& api, const cardsim::CardProfile& profile)
        : m_api(api), m_profile(profile)
    {}

    int transport2Verifications = 0;

    void VerifyTransportation2Key() override
    {
        ++transport2Verifications;
        KOInNIMBAPathFID key(NIMBAMFFID(), 0x02);
        Bytes code = m_profile.transport2Code;
        m_api.VerifyPIN(key, code.data(), code.size());
    }
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes kind) const override
    {
        return new NimbaEFAccessCondition(kind, 1, 0);
    }
    bool IsMapfile(IObjectId& id) override
    {
        BaseObjectId* base = dynamic_cast<BaseObjectId*>(&id);
        return base != nullptr && base->GetId() == 0x867F;
    }
    IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                             bool /*keyObject*/) const override
    {
        if (id.IsPrivate() || id.IsDS())
            return new FidInNIMBAPathFID(PrivateFID(), number);
        return new FidInNIMBAPathFID(PublicFID(), number);
    }

private:
    NimbaCardAPI& m_api;
    const cardsim::CardProfile& m_profile;
};

class TokenFilesOnSimulator : public CardApiOnSimulator {
protected:
    CFSSharedMemory shared{nullptr};
    CFSTokenSharedMemory& block = *shared.GetTokenSharedMemeory();
    TestCardToken token{api, profile};
    FidInNIMBAPathFID cardcf{MDFID(), 0x4001};
    FidInNIMBAPathFID cacheFile{NIMBAMFFID(), 0x1001};
    FidAndNameInNIMBAPathFID cacheCreation{NIMBAMFFID(), 0x1001, "CACHE"};
    CCacheCounter counter{api, block, token, cardcf, cacheFile, cacheCreation};

    // A card node by its ids below the MF (nullptr when absent).
    cardsim::Node* Find(std::initializer_list<uint16_t> path)
    {
        cardsim::Node* n = &card.model().mf();
        for (uint16_t id : path)
            if (n != nullptr)
                n = n->child(id);
        return n;
    }
    // Bytes of a card file as the card holds them (empty when absent).
    Bytes CardFile(std::initializer_list<uint16_t> path)
    {
        cardsim::Node* n = Find(path);
        return n ? n->data : Bytes{};
    }
    // Puts a free working file (every access without condition) straight into a DF, or replaces
    // the contents of the file there.
    void PutFile(std::initializer_list<uint16_t> dfPath, uint16_t fid, const Bytes& data,
                 const std::string& name = "")
    {
        cardsim::Node* df = Find(dfPath);
        ASSERT_NE(df, nullptr);
        if (cardsim::Node* existing = df->child(fid)) {
            existing->data = data;
            return;
        }
        auto n = std::make_unique<cardsim::Node>();
        n->kind = cardsim::NodeKind::EF;
        n->fid = fid;
        n->name.assign(name.begin(), name.end());
        n->sec = Bytes(8, 0);
        n->data = data;
        n->lcs = 0x04;
        card.model().addNode(*df, std::move(n));
    }
    // Takes a file off the card.
    void RemoveFile(std::initializer_list<uint16_t> path)
    {
        cardsim::Node* n = Find(path);
        ASSERT_NE(n, nullptr);
        auto& siblings = n->parent->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it)
            if (it->get() == n) {
                siblings.erase(it);
                return;
            }
    }
    // An object file of `size` bytes whose hash field (bytes 12 to 31) holds `hash`.
    void PutObjectFile(std::initializer_list<uint16_t> dfPath, uint16_t fid, const Bytes& hash,
                       size_t size = 64, const std::string& name = "")
    {
        Bytes data(size, 0);
        data[1] = static_cast<uint8_t>(fid >> 8);
        data[2] = static_cast<uint8_t>(fid >> 8);
        data[3] = static_cast<uint8_t>(fid);
        std::copy(hash.begin(), hash.end(), data.begin() + 12);
        PutFile(dfPath, fid, data, name);
    }

    size_t CardCommands() const { return talker.wire().size(); }
};
