#pragma once
// Stand-ins of the card token's parts of the object directory (its DF listing, the container
// numbering of the map file, the token's answers to the admin files) and one process's set of
// token-file collaborators, for the directory tests in-process and through pcscd.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NIMBAToken/NIMBAObjectFiles.h"
#include "TokenFilesFixture.h"
#include "token/AdminFile.h"
#include "token/MapFile.h"

// The NIMBA token's listing of a DF (its files by list type 1, each entered into the directory),
// counted.
class TestAdminFile : public CNimbaAdminFile {
public:
    using CNimbaAdminFile::CNimbaAdminFile;
    int listings = 0;

    void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& table) override
    {
        ++listings;
        CNimbaAdminFile::GetAdminIdsInDir(scope, table);
    }
};

// The NIMBA token's container numbering of the map file.
using TestMapFile = CNimbaMapFile;

class TestAdminToken : public IAdminFileToken {
public:
    explicit TestAdminToken(CMapFile* map, CHashFile* hashes) : m_map(map), m_hashes(hashes) {}
    bool cardChanged = false;
    IFID* dsMap = nullptr;

    void CheckCardUnchanged() override
    {
        if (cardChanged)
            throw ckeDeviceRemoved();
    }
    CMapFile* GetMapFile() override { return m_map; }
    CHashFile* GetHashFile() override { return m_hashes; }
    IFID* GetDSExistenceMapFile() override { return dsMap; }
    std::string serial = "4E494D4200000001";
    std::string GetSerialNumber(bool) override { return serial; }

private:
    CMapFile* m_map;
    CHashFile* m_hashes;
};

inline unsigned short Number(const IObjectId* id)
{
    return dynamic_cast<const BaseObjectId&>(*id).GetId();
}

inline std::string FileName(const IObjectId* id)
{
    return dynamic_cast<const BaseObjectId&>(*id).GetFileName();
}

// Takes the ids a list operation returns.
inline std::vector<unsigned short> Numbers(std::vector<IObjectId*> ids)
{
    std::vector<unsigned short> out;
    for (IObjectId* id : ids) {
        out.push_back(Number(id));
        delete id;
    }
    std::sort(out.begin(), out.end());
    return out;
}

inline CK_ATTRIBUTE Attr(const char* text)
{
    return CK_ATTRIBUTE{0, const_cast<char*>(text), std::strlen(text)};
}

// One process's token over the card: its own counter copy, map, hash file and admin files, on the
// per-token block it shares with the other process.
struct ProcessToken {
    ProcessToken(NimbaCardAPI& api, TestCardToken& token, CFSTokenSharedMemory& block, IFID& cardcf,
                 IFID& cache, IFID& cacheCreation)
        : counter(api, block, token, cardcf, cache, cacheCreation), map(api),
          hashes(token, api, counter, block, 22, 128, IObjectId::SCOPE_PUBLIC, 1),
          adminToken(&map, &hashes), data(adminToken, api, counter, block, TOKEN_OBJECT_DATA)
    {}
    CCacheCounter counter;
    TestMapFile map;
    CHashFile hashes;
    TestAdminToken adminToken;
    TestAdminFile data;
};
