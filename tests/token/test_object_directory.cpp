// The object directory: listings that skip files of no object type, indexes only in 64..127,
// ids through the container map and the DS slots, and one directory kept in step between two
// processes on one simulated card through the per-token block and the cache counter.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ChildGuard.h"
#include "AdminFileDoubles.h"
#include "services/EnvServices.h"
#include "services/HostCopies.h"
#include "services/Logger.h"
#include "token/AdminFile.h"
#include "token/MapFile.h"

namespace {

class ObjectDirectoryTest : public TokenFilesOnSimulator {
protected:
    TestMapFile map{api};
    CHashFile hashes{token, api, counter, block, 22, 128, IObjectId::SCOPE_PUBLIC, 1};
    TestAdminToken adminToken{&map, &hashes};
    TestAdminFile data{adminToken, api, counter, block, TOKEN_OBJECT_DATA};
    TestAdminFile certificates{adminToken, api, counter, block, TOKEN_OBJECT_X509_CERTIFICATE};
    TestAdminFile privateKeys{adminToken, api, counter, block, TOKEN_OBJECT_PRIVATE_KEY};
    TestAdminFile publicKeys{adminToken, api, counter, block, TOKEN_OBJECT_PUBLIC_KEY};

    unsigned long CardCounter()
    {
        const Bytes cf = CardFile({0x3000, 0x3003, 0x4001});
        return static_cast<unsigned long>(cf[4] | cf[5] << 8 | cf[6] << 16 | cf[7] << 24);
    }
    unsigned short Create(CAdminFile& admin, IObjectId::ObjectScope_t scope,
                          const CK_ATTRIBUTE* t1 = nullptr, const CK_ATTRIBUTE* t2 = nullptr,
                          bool exchange = false, unsigned short bits = 2048)
    {
        unsigned long c = 0;
        IObjectId* id = admin.BeginCreateNoLocks(scope, t1, t2, exchange, bits, c, false);
        return id ? Number(id) : 0;
    }
};

TEST_F(ObjectDirectoryTest, AListingSkipsFilesOfNoObjectType)
{
    PutObjectFile({0x3000, 0x3001}, 0x0640, Bytes(20, 1), 64, "data-64");
    PutObjectFile({0x3000, 0x3001}, 0xD07E, Bytes(20, 2)); // backup of an interrupted update
    PutObjectFile({0x3000, 0x3001}, 0xDD7E, Bytes(20, 3));
    PutObjectFile({0x3000, 0x3001}, 0x5A03, Bytes(20, 4)); // a foreign file
    PutObjectFile({0x3000, 0x3001}, 0x06C0, Bytes(20, 5)); // index 192 would alias index 64
    PutObjectFile({0x3000, 0x3001}, 0x0001, Bytes(20, 6));
    EXPECT_NO_THROW(data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC));
    const auto& list = *data.GetFileContents(IObjectId::SCOPE_PUBLIC);
    ASSERT_TRUE(list[64]);
    EXPECT_EQ(Number(list[64].get()), 0x0640);
    EXPECT_EQ(FileName(list[64].get()), "data-64");
    ASSERT_TRUE(list[127]);
    EXPECT_EQ(Number(list[127].get()), 0x867F);
    EXPECT_TRUE(list[127]->IsKorvel());
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& p) { return p != nullptr; }), 2);
    for (TokenObjectType_t t :
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY, TOKEN_OBJECT_SECRET_KEY,
          TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE}) {
        for (const ObjectInfo& slot : block.m_publicDF[t]->m_ids)
            EXPECT_EQ(slot.m_fid, 0) << std::hex << t;
    }
    // A name longer than the slot is cut to it.
    CSharedMemoryForDF table{};
    const unsigned char name[20] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                                    'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't'};
    EXPECT_TRUE(CAdminFile::EnterListedFile(table, 0x0441, name, sizeof name));
    EXPECT_EQ(table[TOKEN_OBJECT_X509_CERTIFICATE]->m_ids[0x41].m_nameLen, 16);
    EXPECT_FALSE(CAdminFile::EnterListedFile(table, 0x0700, name, 3));
}

TEST_F(ObjectDirectoryTest, NewObjectsTakeIndexes64To127Only)
{
    EXPECT_EQ(CardCounter(), 0u);
    unsigned long c = 0;
    IObjectId* first =
        data.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, nullptr, false, 0, c, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Number(first), 0x0640) << "a new data object takes index 64";
    EXPECT_EQ(c, 0x00010001u) << "both halves raised";
    EXPECT_EQ(CardCounter(), 0x00010001u);
    CAdminSharedMemory* listing = block.m_publicDF[TOKEN_OBJECT_DATA];
    EXPECT_TRUE(listing->IsCurrent(c));
    EXPECT_EQ(listing->m_ids[64].m_fid, 0x0640);
    EXPECT_FALSE(block.m_publicDF[TOKEN_OBJECT_PUBLIC_KEY]->IsCurrent(c))
        << "the other types are listed again when needed";

    // The map file holds 127; the rest up to 126 are taken, then there is no room.
    for (unsigned int index = 65; index <= 126; ++index)
        EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0x0600 + index);
    EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0) << "no index beyond 127";
    for (unsigned int index = 128; index < 256; ++index)
        EXPECT_EQ(listing->m_ids[index].m_fid, 0);
    // Maker's objects number with bit 15.
    EXPECT_EQ(Create(certificates, IObjectId::SCOPE_KORVEL), 0x8440);
}

TEST_F(ObjectDirectoryTest, TheDebugDumpLeavesTheListingAsItIs)
{
    EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0x0640);
    CAdminSharedMemory* listing = data.GetSMAdmin(IObjectId::SCOPE_PUBLIC);
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(listing),
                                            reinterpret_cast<unsigned char*>(listing + 1));
    g_debuglogger = new CDebugLogger();
    g_loggerpid = new CLoggerPID();
    data.PrintFileContents(IObjectId::SCOPE_PUBLIC);
    CAdminFile::PrintAdmin(nullptr, nullptr);
    delete g_debuglogger;
    g_debuglogger = nullptr;
    delete g_loggerpid;
    g_loggerpid = nullptr;
    EXPECT_EQ(std::vector<unsigned char>(reinterpret_cast<unsigned char*>(listing),
                                         reinterpret_cast<unsigned char*>(listing + 1)),
              before);
}

TEST_F(ObjectDirectoryTest, RemovalClearsTheListAndTheSharedEntry)
{
    EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0x0640);
    EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0x0641);
    BaseObjectId id(0x0640, IObjectId::SCOPE_PUBLIC, "");
    unsigned long c = 0;
    data.BeginRemoveNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, id, c);
    EXPECT_EQ(c, 0x00030003u);
    EXPECT_EQ(CardCounter(), c);
    EXPECT_EQ(block.m_publicDF[TOKEN_OBJECT_DATA]->m_ids[64].m_fid, 0);
    EXPECT_FALSE((*data.GetFileContents(IObjectId::SCOPE_PUBLIC))[64]);
    EXPECT_EQ(Numbers(data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false)),
              (std::vector<unsigned short>{0x0641}));
    EXPECT_EQ(Create(data, IObjectId::SCOPE_PUBLIC), 0x0640) << "the freed index is reused";
}

TEST_F(ObjectDirectoryTest, KeysAndCertificatesThroughTheContainerMap)
{
    CK_ATTRIBUTE id = Attr("pair-1");
    EXPECT_EQ(Create(privateKeys, IObjectId::SCOPE_PRIVATE, &id, nullptr, false), 0x0220);
    EXPECT_EQ(FileName((*privateKeys.GetFileContents(IObjectId::SCOPE_PRIVATE))[0x20].get()),
              "kss0");
    EXPECT_EQ(block.m_privateDF[TOKEN_OBJECT_PRIVATE_KEY]->m_ids[0x20].m_nameLen, 4);
    EXPECT_TRUE(map.SignatureKeyExists(0));
    // Its certificate takes the signature place of the container.
    EXPECT_EQ(Create(certificates, IObjectId::SCOPE_PUBLIC, &id, nullptr), 0x0420);
    EXPECT_EQ(FileName((*certificates.GetFileContents(IObjectId::SCOPE_PUBLIC))[0x20].get()),
              "ksc00");
    EXPECT_EQ(Numbers(certificates.GetCertIdListNoLocks("ksc00")),
              (std::vector<unsigned short>{0x0420}));
    talker.clearWire();
    EXPECT_TRUE(certificates.GetCertIdListNoLocks("kxs0").empty());
    EXPECT_EQ(CardCommands(), 0u);
    // A certificate the map cannot place gets an ordinary index and its hash record is erased.
    CK_ATTRIBUTE stranger = Attr("nobody");
    EXPECT_EQ(Create(certificates, IObjectId::SCOPE_PUBLIC, &stranger, nullptr), 0x0440);

    // Removing the key frees the container.
    BaseObjectId key(0x0220, IObjectId::SCOPE_PRIVATE, "kss0");
    CK_ATTRIBUTE file = Attr("kss0");
    unsigned long c = 0;
    privateKeys.BeginRemoveNoLocks(IObjectId::SCOPE_PRIVATE, &file, key, c);
    EXPECT_FALSE(map.SignatureKeyExists(0));
    EXPECT_EQ(block.m_privateDF[TOKEN_OBJECT_PRIVATE_KEY]->m_ids[0x20].m_fid, 0);
}

TEST_F(ObjectDirectoryTest, AKeyPairNumbersBothIds)
{
    CKeyPairAdminFiles pair(privateKeys, publicKeys);
    BaseObjectId publicId(0, IObjectId::SCOPE_PUBLIC, ""),
        privateId(0, IObjectId::SCOPE_PRIVATE, "");
    CK_ATTRIBUTE id = Attr("pair-id");
    unsigned long c = 0;
    pair.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, publicId, IObjectId::SCOPE_PRIVATE, privateId,
                            &id, nullptr, true, 2048, c);
    EXPECT_EQ(publicId.GetId(), 0x0140);
    EXPECT_EQ(privateId.GetId(), 0x0200);
    EXPECT_EQ(privateId.GetFileName(), "kxs0");
    EXPECT_EQ(c, 0x00020002u) << "each directory raised the counter once";
    EXPECT_TRUE(map.ExchangeKeyExists(0));

    // Reset forgets what the directory built; the shared listing stays for the next process.
    privateKeys.Reset();
    EXPECT_FALSE(privateKeys.IsPrivateCacheCounterInited());
    EXPECT_EQ(privateKeys.GetPrivateCacheCounter(), 0u);
    EXPECT_FALSE((*privateKeys.GetFileContents(IObjectId::SCOPE_PRIVATE))[0]);
    EXPECT_EQ(block.m_privateDF[TOKEN_OBJECT_PRIVATE_KEY]->m_ids[0].m_fid, 0x0200);
    privateKeys.ReadFileContentsNoLocks(IObjectId::SCOPE_PRIVATE);
    EXPECT_EQ(privateKeys.listings, 1) << "listed once, when the pair was made";
    EXPECT_TRUE((*privateKeys.GetFileContents(IObjectId::SCOPE_PRIVATE))[0]);
}

// A key file needs its card key number free: the card numbers secret keys (and public keys) of
// the 64 indexes with 32 numbers, the private keys of indexes 95 and 127 share one. An index
// whose number a listed key has, or whose key object the card holds without any file, is passed
// over; no number left is no room, found before the counter is raised. A container whose key
// file is on the card already (left by a creation that stopped before the map was written) is
// passed over for the next one.
TEST_F(ObjectDirectoryTest, KeyFilesTakeOnlyFreeCardKeyNumbers)
{
    TestAdminFile secretKeys{adminToken, api, counter, block, TOKEN_OBJECT_SECRET_KEY};
    // A public key object 0x81 of no file, and a private key file in the first container.
    auto orphan = std::make_unique<cardsim::Node>();
    orphan->kind = cardsim::NodeKind::Key;
    orphan->fid = 0x81;
    orphan->sec = Bytes(14, 0x00);
    orphan->key.number = 0x81;
    orphan->key.kind = cardsim::KeyKind::RsaPublic;
    card.model().addNode(*Find({0x3000, 0x3001}), std::move(orphan));
    PutObjectFile({0x3000, 0x3002}, 0x0220, Bytes(20, 7));

    for (unsigned int i = 0; i < 32; ++i)
        ASSERT_EQ(Create(secretKeys, IObjectId::SCOPE_PRIVATE), 0x0340 + i);
    const unsigned long raised = CardCounter();
    EXPECT_EQ(Create(secretKeys, IObjectId::SCOPE_PRIVATE), 0) << "the 33rd: no number left";
    EXPECT_EQ(CardCounter(), raised) << "nothing changed for it";

    for (unsigned int index = 64; index <= 126; ++index)
        ASSERT_EQ(Create(privateKeys, IObjectId::SCOPE_PRIVATE), 0x0200 + index);
    EXPECT_EQ(Create(privateKeys, IObjectId::SCOPE_PRIVATE), 0) << "127 has 95's number";

    EXPECT_EQ(Create(publicKeys, IObjectId::SCOPE_PUBLIC), 0x0141) << "0x81 is on the card";
    EXPECT_NE(Find({0x3000, 0x3001, 0x81}), nullptr) << "the key object stays";

    CK_ATTRIBUTE id = Attr("after a cut");
    EXPECT_EQ(Create(privateKeys, IObjectId::SCOPE_PRIVATE, &id, nullptr, false), 0x0221);
    EXPECT_TRUE(map.SignatureKeyExists(1));
    EXPECT_FALSE(map.SignatureKeyExists(0));
}

TEST_F(ObjectDirectoryTest, RemovingACertificateDeletesItsHostCopy)
{
    char home[] = "/tmp/zet-directory-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    setenv("HOME", home, 1);
    setenv("ZET_PKCS_CACHE_CERT", "2", 1);
    if (OSServices::GetPKCSRegistryValue() != 2)
        GTEST_SKIP() << "the process fixed its host-copy mask before";
    // Host copies are named by 16 characters of the serial number; a shorter one is padded.
    for (const char* serial : {"4E494D4200000001", "SHORT"}) {
        adminToken.serial = serial;
        unsigned char identifier[17] = {};
        std::memcpy(identifier, serial, std::strlen(serial));
        ASSERT_EQ(Create(certificates, IObjectId::SCOPE_PUBLIC), 0x0440);
        unsigned char copy[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        NSEnvServices::WriteObjectToFile(2, identifier, 0x40, copy, sizeof copy);
        unsigned char back[8] = {};
        unsigned short length = sizeof back;
        NSEnvServices::ReadObjectFromFile(2, identifier, 0x40, back, &length);
        ASSERT_EQ(length, sizeof copy) << serial;

        BaseObjectId id(0x0440, IObjectId::SCOPE_PUBLIC, "");
        unsigned long c = 0;
        certificates.BeginRemoveNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, id, c);
        length = sizeof back;
        NSEnvServices::ReadObjectFromFile(2, identifier, 0x40, back, &length);
        EXPECT_EQ(length, 0u) << serial;
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

TEST_F(ObjectDirectoryTest, IdsAndTheirNames)
{
    std::unique_ptr<IObjectId> maker(certificates.ObjectIdFromIndex(70, IObjectId::SCOPE_KORVEL));
    EXPECT_EQ(Number(maker.get()), 0x8446);
    EXPECT_TRUE(maker->IsKorvel());
    ShortFID fid(0x0221);
    std::unique_ptr<IObjectId> named(
        privateKeys.ObjectIdFromFID(fid, IObjectId::SCOPE_PRIVATE, "kss", "%s%x"));
    EXPECT_EQ(FileName(named.get()), "kss1");
    std::unique_ptr<IObjectId> clone(privateKeys.ObjectIdClone(*named));
    EXPECT_TRUE(clone->Equal(*named));
    EXPECT_EQ(privateKeys.ObjectIdToIndex(*named), 0x21u);
    EXPECT_EQ(privateKeys.ReservedForMapFileObjects(), 64u);
    adminToken.cardChanged = true;
    EXPECT_EQ(CodeOf([&] { data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC); }),
              CKR_DEVICE_REMOVED);
}

TEST_F(ObjectDirectoryTest, DigitalSignatureSlots)
{
    FidInNIMBAPathFID dsMap(P11FID(), 0x4000);
    adminToken.dsMap = &dsMap;
    // Ten bytes: three slots, the third read with zero container and not valid.
    PutFile({0x3000}, 0x4000, hexBytes("00 10 05 01  00 20 00 00  00 30"));
    privateKeys.ReadDSExistanceMapNoLocks(false);
    ASSERT_EQ(privateKeys.GetDSExistMapSize(), 3);
    CDsData* slots = privateKeys.GetDSExistMapContents();
    EXPECT_EQ(slots[0].GetId()->GetId(), 0x10);
    EXPECT_TRUE(slots[0].GetId()->IsDS());
    EXPECT_EQ(slots[0].GetId()->GetFileName(), "kss5");
    EXPECT_TRUE(slots[0].IsValid());
    EXPECT_EQ(slots[2].GetId()->GetId(), 0x30);
    EXPECT_EQ(slots[2].GetContainerId(), 0);
    EXPECT_FALSE(slots[2].IsValid());
    CKeyPairAdminFiles pair(privateKeys, publicKeys);
    EXPECT_EQ(pair.GetDSExistMapSize(), 3) << "the private keys' map";

    // Sizes: a 2048-bit key never takes a slot numbered 32 or below, a 1024-bit key none above 31.
    CK_ATTRIBUTE id = Attr("ds-key");
    EXPECT_EQ(privateKeys.CreateDS(1, &id, false, 2048, false), nullptr); // slot number 32
    EXPECT_EQ(privateKeys.CreateDS(1, &id, false, 1024, false), nullptr);
    EXPECT_EQ(privateKeys.CreateDS(2, &id, false, 1024, false), nullptr); // slot number 48
    IObjectId* made = privateKeys.CreateDS(2, &id, false, 2048, true);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(slots[2].IsValid());
    EXPECT_EQ(slots[2].GetContainerId(), 0);
    EXPECT_EQ(FileName(made), "kss0");
    EXPECT_EQ(map.Record(0).m_dsContainer, 1);
    EXPECT_EQ(privateKeys.CreateDS(2, &id, true, 2048, true), nullptr) << "taken";

    // Listed with the private ids; removal resets the slot.
    EXPECT_EQ(Numbers(privateKeys.GetIdListNoLocks(IObjectId::SCOPE_DS, true)),
              (std::vector<unsigned short>{0x10, 0x30}));
    BaseObjectId ds(0x30, IObjectId::SCOPE_DS, "kss0");
    privateKeys.DeleteDS(ds);
    EXPECT_FALSE(slots[2].IsValid());
    EXPECT_EQ(slots[2].GetContainerId(), CDsData::kNoContainer);

    // The full map: 60 slots.
    PutFile({0x3000}, 0x4000, Bytes(240, 0));
    privateKeys.ReadDSExistanceMapNoLocks(true);
    EXPECT_EQ(privateKeys.GetDSExistMapSize(), 60);
}

// ---- two processes ----

// The fixture's own block stays unused: both processes work on the named segment.
class ObjectDirectoryAcrossProcesses : public TokenFilesOnSimulator {
protected:
    std::string name = "zet-directory-test-" + std::to_string(getpid());
    std::unique_ptr<CFSSharedMemory> shared;
    std::string image = "/tmp/zet-directory-card-" + std::to_string(getpid()) + ".img";

    void SetUp() override
    {
        TokenFilesOnSimulator::SetUp();
        shared.reset(new CFSSharedMemory(&name[0]));
        ASSERT_TRUE(shared->IsShared());
    }
    void TearDown() override { std::remove(image.c_str()); }

    // Every command the card received since the log was cleared.
    size_t CardCommandsLogged() const { return card.apduLog().size(); }
    void StartCardLog()
    {
        card.setApduLog(true);
        card.clearApduLog();
    }
    // Runs `child` in a second process on this card: it continues the card as it is now and
    // hands it back (saved image) when it ends. The child's result is its exit status.
    int InSecondProcess(const std::function<int(ProcessToken&)>& child)
    {
        if (!card.save(image))
            return 105;
        const pid_t pid = fork();
        if (pid == 0) {
            int result = 100;
            try {
                CFSSharedMemory own(&name[0]); // the second process attaches by name
                ProcessToken t(api, token, *own.GetTokenSharedMemeory(), cardcf, cacheFile,
                               cacheCreation);
                result = child(t);
                if (!card.save(image))
                    result = 101;
            } catch (...) {
                result = 102;
            }
            _exit(result);
        }
        testkit::ChildGuard pidGuard(pid);
        int status = -1;
        waitpid(pid, &status, 0);
        if (!card.load(image))
            return 103;
        api.SelectApplet();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 104;
    }
};

TEST_F(ObjectDirectoryAcrossProcesses, TheSecondProcessRebuildsItsListWithoutReadingTheCard)
{
    ProcessToken first(api, token, *shared->GetTokenSharedMemeory(), cardcf, cacheFile,
                       cacheCreation);
    first.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    EXPECT_EQ(first.data.listings, 1);
    unsigned long c = 0;
    IObjectId* made = first.data.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, nullptr,
                                                    false, 0, c, false);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(Number(made), 0x0640);

    // The second process has built nothing yet: the shared block and the counter copy give it
    // the whole list, the card is not asked.
    EXPECT_EQ(InSecondProcess([&](ProcessToken& second) {
                  StartCardLog();
                  second.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
                  if (CardCommandsLogged() != 0 || second.data.listings != 0)
                      return 1;
                  const std::vector<unsigned short> ids =
                      Numbers(second.data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false));
                  if (ids != std::vector<unsigned short>{0x0640})
                      return 2;
                  if (CardCommandsLogged() != 0)
                      return 3;
                  // It removes the object; the first process sees that.
                  BaseObjectId id(0x0640, IObjectId::SCOPE_PUBLIC, "");
                  unsigned long raised = 0;
                  second.data.BeginRemoveNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, id, raised);
                  return raised == 0x00020002UL ? 0 : 4;
              }),
              0);

    StartCardLog();
    first.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    EXPECT_EQ(CardCommandsLogged(), 0u);
    EXPECT_EQ(first.data.listings, 1);
    EXPECT_FALSE((*first.data.GetFileContents(IObjectId::SCOPE_PUBLIC))[64]);
    EXPECT_TRUE(Numbers(first.data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false)).empty());
    const Bytes cf = CardFile({0x3000, 0x3003, 0x4001});
    EXPECT_EQ(Bytes(cf.begin() + 4, cf.end()), hexBytes("02 00 02 00"))
        << "the card carries the counter the second process raised";
}

TEST_F(ObjectDirectoryAcrossProcesses, AStaleListingIsReadAgainAndNoIndexPasses127)
{
    ProcessToken first(api, token, *shared->GetTokenSharedMemeory(), cardcf, cacheFile,
                       cacheCreation);
    // Another program changed the card behind the block: its counter moved.
    EXPECT_EQ(InSecondProcess([&](ProcessToken& second) {
                  for (int i = 0; i < 63; ++i) {
                      unsigned long c = 0;
                      if (!second.data.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, nullptr,
                                                          false, 0, c, false))
                          return 1;
                  }
                  unsigned long c = 0;
                  return second.data.BeginCreateNoLocks(IObjectId::SCOPE_PUBLIC, nullptr, nullptr,
                                                        false, 0, c, false) == nullptr
                             ? 0
                             : 2;
              }),
              0);
    const auto& listing = shared->GetTokenSharedMemeory()->m_publicDF[TOKEN_OBJECT_DATA]->m_ids;
    for (unsigned int i = 0; i < 256; ++i)
        EXPECT_EQ(listing[i].m_fid != 0, i >= 64 && i <= 127) << i;
    first.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    EXPECT_EQ(Numbers(first.data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false)).size(), 63u);
    EXPECT_EQ(first.data.listings, 0) << "the listing the other process stamped is current";

    // A listing stamped with another counter than the card's is read from the card again.
    shared->GetTokenSharedMemeory()->m_cardCacheCounterValid = 0;
    PutFile({0x3000, 0x3003}, 0x4001, hexBytes("00 06 00 00 09 00 09 00"), "cardcf");
    first.data.ReadFileContentsNoLocks(IObjectId::SCOPE_PUBLIC);
    EXPECT_EQ(first.data.listings, 1);
    EXPECT_TRUE(Numbers(first.data.GetIdListNoLocks(IObjectId::SCOPE_PUBLIC, false)).empty())
        << "the card holds no object files of the reserved indexes";
}

} // namespace
