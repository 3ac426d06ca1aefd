// The NIMBA card API over the simulated card: the key objects of token objects, symmetric keys
// and their change, external-authentication tickets, diversified keys and the HPKC files.
#include "KeysFixture.h"

namespace {

TEST_F(Keys, KeyNumberMappingAndTheRsaTestOfIdentities)
{
    struct Mapping {
        unsigned short number;
        bool ds, isPublic;
        int key; // -1: refused
        const char* df;
    };
    // In the 0x02xx rows the key number is the low byte plus one with bit 0x40 flipped: 0x0205
    // gives 0x06, then 0x46, while 0x0245 gives 0x46, then 0x06. The signature row keeps its low
    // byte, 0x0407 to 0x07. The last two rows must be refused.
    const Mapping table[] = {
        {0x0205, false, false, 0x46, "private"}, {0x0245, false, false, 0x06, "private"},
        {0x0265, false, false, 0x26, "private"}, {0x0225, false, false, 0x66, "private"},
        {0x0125, false, false, 0x86, "private"}, {0x0325, false, false, 0xC6, "private"},
        {0x011F, false, true, 0xA0, "public"},   {0x0407, true, false, 0x07, "sscd"},
        {0x0425, false, false, -1, ""},          {0x0025, false, false, -1, ""},
    };
    for (const Mapping& m : table) {
        SCOPED_TRACE(testing::Message() << std::hex << m.number);
        // The scope stays SCOPE_PRIVATE even for the public row 0x011F, so its expected place
        // under the public directory has to come from the isPublic flag.
        KeyObject obj(m.number, m.ds ? IObjectId::SCOPE_DS : IObjectId::SCOPE_PRIVATE, m.isPublic,
                      m.ds, false);
        if (m.key < 0) {
            // The caller owns the returned identifier, so it is deleted here in case the call
            // succeeds against expectation.
            EXPECT_EQ(CodeOf([&] { delete api.GetFIDOfKeyObject(&obj); }),
                      ckeFunctionFailed::kCode);
            continue;
        }
        std::unique_ptr<IFID> id(api.GetFIDOfKeyObject(&obj));
        // Wrapping each identifier in PathOfShortFID gives the branches of the conditional one
        // common type.
        const PathOfShortFID df = std::string(m.df) == "private"  ? PathOfShortFID(PrivateFID())
                                  : std::string(m.df) == "public" ? PathOfShortFID(PublicFID())
                                                                  : PathOfShortFID(SSCDFID());
        EXPECT_TRUE(*id == KOInNIMBAPathFID(df, static_cast<unsigned char>(m.key)));
    }
    // Objects of the maker's area live with the public objects.
    KeyObject maker(0x0205, IObjectId::SCOPE_PRIVATE, false, false, true);
    // Same number and scope as the first table row, so the key stays 0x46 and the maker flag alone
    // moves it to the public directory.
    std::unique_ptr<IFID> id(api.GetFIDOfKeyObject(&maker));
    EXPECT_TRUE(*id == KOInNIMBAPathFID(PublicFID(), 0x46));

    // An RSA key object and the ECC key object of the card's tree (number 0x0201: key 0x42).
    VerifyUser();
    // The private key goes to 0x46, the number that 0x0205 maps to above, so the id rsa below
    // finds a real key. The modulus has 128 bytes, or 1024 bits.
    Generate(0x46, 0x86, 128);
    BaseObjectId rsa(0x0205, IObjectId::SCOPE_PRIVATE, "");
    BaseObjectId ecc(0x0201, IObjectId::SCOPE_PRIVATE, "");
    BaseObjectId rsaPublic(0x0105, IObjectId::SCOPE_PUBLIC, "");
    EXPECT_TRUE(api.IsIdOfRSAKey(rsa));
    EXPECT_TRUE(api.IsIdOfRSAKey(rsaPublic));
    EXPECT_FALSE(api.IsIdOfRSAKey(ecc));

    // The digest chunks.
    std::unique_ptr<IDigestDataChunk> data(
        api.GetDataChunk(reinterpret_cast<unsigned char*>(const_cast<char*>("abc")), 3));
    EXPECT_EQ(data->Kind(), IDigestDataChunk::KIND_DATA);
    EXPECT_EQ(Bytes(data->begin(), data->end()), hexBytes("61 62 63"));
    KeyObject publicKey(0x0105, IObjectId::SCOPE_PUBLIC, true, false, false);
    std::unique_ptr<IDigestDataChunk> ref(api.GetKeyChunk(&publicKey));
    EXPECT_EQ(ref->Kind(), IDigestDataChunk::KIND_KEY_REFERENCE);
    EXPECT_EQ(ref->KeyScope(), IDigestDataChunk::KEY_SCOPE_PUBLIC);
    // A key chunk carries a reference in place of key bytes: after 36 comes the length 02, then
    // the object number 0x0105, high byte first.
    EXPECT_EQ(Bytes(ref->begin(), ref->end()), hexBytes("36 02 01 05"));
}

TEST_F(Keys, SymmetricKeysOperationsAndTheirChange)
{
    KOInNIMBAPathFID des(PublicFID(), 0x90), aes(PublicFID(), 0x91);
    const Bytes desKey = hexBytes("0123456789ABCDEF FEDCBA9876543210");
    const Bytes aesKey = hexBytes("00CF3BA3E3CC6CC2887CA4115725F521");
    // The API takes pointers to non-const bytes, so it gets copies and the reference values stay
    // const. The copy k is used again for the challenge-response key.
    Bytes k = desKey, a = aesKey;
    api.CreateDESKey(des, k.data(), k.size(), false);
    api.CreateAESKey(aes, a.data(), a.size(), false);
    EXPECT_EQ(api.GetSymmetricKeyLen(des), 16u);

    Bytes block = hexBytes("00 11 22 33 44 55 66 77");
    unsigned char out[32];
    // The length goes in as the room in the buffer and comes back as the bytes written, so it is
    // set again before each operation.
    unsigned long outLen = sizeof out;
    api.DESOperation(des, 0, 0, block.data(), block.size(), out, &outLen);
    ASSERT_EQ(outLen, 8u);
    const Bytes cipher(out, out + 8);
    outLen = sizeof out;
    api.DESOperation(des, 1, 0, const_cast<uint8_t*>(cipher.data()), 8, out, &outLen);
    EXPECT_EQ(Bytes(out, out + outLen), block);
    // A MAC comes back as the card answers it.
    outLen = sizeof out;
    // Operation 2 runs on the same block that operation 0 encrypted. With a single block the
    // chaining has nothing to add, which is why the two results can be compared; a longer input
    // would not allow that.
    api.DESOperation(des, 2, 0, block.data(), block.size(), out, &outLen);
    EXPECT_EQ(outLen, 8u);
    EXPECT_EQ(Bytes(out, out + 8), cipher); // one block, zero vector: the ECB block

    Bytes aesBlock(16, 0x5A);
    // The MAC left 8 in outLen, less than the 16 bytes of an AES block.
    outLen = sizeof out;
    api.AESOperation(aes, 0, 0, aesBlock.data(), aesBlock.size(), out, &outLen);
    EXPECT_EQ(outLen, 16u);
    const Bytes aesCipher(out, out + 16);
    outLen = sizeof out;
    api.AESOperation(aes, 1, 0, const_cast<uint8_t*>(aesCipher.data()), 16, out, &outLen);
    EXPECT_EQ(Bytes(out, out + outLen), aesBlock);

    // Keys made here cannot be changed (their condition never allows it); the card says so.
    Bytes next = hexBytes("1111111111111111 2222222222222222");
    EXPECT_EQ(
        CodeOf([&] { api.ChangeDESKey(des, next.data(), next.size(), nullptr, 0, nullptr, 0); }),
        ckeDeviceError::kCode);
    EXPECT_EQ(api.LastStatusWord(), 0x6982);

    // A challenge-response key: not authenticated, it changes without a re-authentication.
    VerifySO();
    NimbaIEFAccessCondition free(10, 1, 0, 0);
    KOInNIMBAPathFID chal(NIMBAMFFID(), 0x15);
    api.CreateChalRespPIN(chal, 3, k.data(), k.size(), free, 0);
    // Earlier commands are dropped from the record, so the two checks after the change see what
    // ChangeDESKey itself sent.
    talker.clearWire();
    api.ChangeDESKey(chal, next.data(), next.size(), nullptr, 0, nullptr, 0);
    // 84 is GET CHALLENGE and 82 is EXTERNAL AUTHENTICATE; a change that authenticates again would
    // need both.
    EXPECT_TRUE(Sent(0x84).empty());
    EXPECT_TRUE(Sent(0x82).empty());
    // The new value is read from the simulated card's own key node, so the check does not depend
    // on what the API believes.
    EXPECT_EQ(KeyNode(card, 0x15)->key.value, next);
    // Authenticated, it is authenticated again under its new value.
    api.SelectEF(chal, nullptr);
    unsigned char challenge[8];
    api.GetRandom(8, challenge);
    // The change above has already taken effect, so the cryptogram is made under next and no
    // longer under the value the key was created with.
    Bytes cryptogram = DesEde(next, Bytes(challenge, challenge + 8));
    api.ExternalAuthenticate(cryptogram.data(), cryptogram.size(), nullptr);
    EXPECT_TRUE(api.PinIsVerified(chal));
    Bytes third = hexBytes("3333333333333333 4444444444444444");
    // Clears the 84 and 82 of the authentication done by hand; otherwise the counts below would be
    // 2 instead of 1.
    talker.clearWire();
    api.ChangeDESKey(chal, third.data(), third.size(), nullptr, 0, nullptr, 0);
    EXPECT_EQ(Sent(0x84).size(), 1u);
    EXPECT_EQ(Sent(0x82).size(), 1u);
    EXPECT_TRUE(card.model().isVerified(card.model().mf(), 0x15));
    EXPECT_EQ(KeyNode(card, 0x15)->key.value, third);
    EXPECT_TRUE(api.IsSOPINChalResp() == false);

    // A bare number without a path is refused, although 0x90 is the number of the DES key created
    // above.
    ShortFID bare(0x0090);
    EXPECT_EQ(CodeOf([&] { api.CreateDESKey(bare, k.data(), k.size(), false); }),
              ckeFunctionFailed::kCode);
    EXPECT_EQ(CodeOf([&] { api.CreateKEK(des, k.data(), k.size()); }),
              ckeFunctionNotSupported::kCode);
    EXPECT_EQ(CodeOf([&] { api.Hash(0, nullptr, 0, nullptr, nullptr); }),
              ckeFunctionNotSupported::kCode);
    unsigned char random[20];
    api.GetRandom(sizeof random, random);
    EXPECT_EQ(api.GetMinRSAPrivateKeySizeInBits(), 1024u);
    EXPECT_EQ(api.GetMaxRSAPublicKeySizeInBits(), 2048u);
}

TEST_F(Keys, ExternalAuthenticationAndItsTickets)
{
    VerifySO();
    NimbaIEFAccessCondition free(10, 1, 0, 0);
    KOInNIMBAPathFID key(NIMBAMFFID(), 0x16);
    const Bytes value = hexBytes("0123456789ABCDEF FEDCBA9876543210");
    Bytes v = value;
    api.CreateChalRespPIN(key, 3, v.data(), v.size(), free, 0);
    api.InvalidatePIN(0);
    // Each attempt needs its own call: it selects the key, fetches a new challenge and encrypts it
    // under the right value. A cryptogram answers one challenge and cannot serve a later one.
    auto cryptogramNow = [&] {
        api.SelectEF(key, nullptr);
        unsigned char challenge[8];
        api.GetRandom(8, challenge);
        return DesEde(value, Bytes(challenge, challenge + 8));
    };
    // A wrong cryptogram: the PIN table's answer, and no ticket.
    Bytes wrong = cryptogramNow();
    // One flipped bit is enough to spoil the cryptogram while its length stays valid.
    wrong[0] ^= 1;
    unsigned char ticket[24];
    unsigned int ticketLen = sizeof ticket;
    EXPECT_EQ(CodeOf([&] {
                  api.ExternalAuthenticateAndGetTicket(wrong.data(), wrong.size(), ticket,
                                                       &ticketLen, nullptr);
              }),
              ckePinIncorrect::kCode);
    // A failed call sets the length to 0, so a caller can tell that the buffer holds no ticket.
    // For the same reason the length is set again before the next attempt.
    EXPECT_EQ(ticketLen, 0u);
    Bytes c = cryptogramNow();
    ticketLen = sizeof ticket;
    api.ExternalAuthenticateAndGetTicket(c.data(), c.size(), ticket, &ticketLen, nullptr);
    EXPECT_EQ(ticketLen, 24u);
    EXPECT_TRUE(api.PinIsVerified(key));
    // The held ticket proves itself; nothing else is asked for.
    api.InvalidatePINByFID(key);
    // With a null cryptogram of length 0 the ticket is the sole proof, so the key can become
    // verified again just through it.
    api.ExternalAuthenticateAndDeriveTicket(key, nullptr, 0, ticket, &ticketLen, 0);
    EXPECT_TRUE(api.PinIsVerified(key));
    // Refused ticket without a cryptogram to renew it.
    api.InvalidateAllTickets();
    // The key is still verified from the step above, yet the call fails: an earlier verification
    // does not make up for a ticket that is no longer valid.
    EXPECT_EQ(CodeOf([&] {
                  api.ExternalAuthenticateAndDeriveTicket(key, nullptr, 0, ticket, &ticketLen, 0);
              }),
              ckeZetTicketInvalid::kCode);
}

TEST(DiversifiedKeys, InternalAuthenticationOfTheAdministratorCard)
{
    cardsim::CardProfile profile;
    profile.kind = cardsim::CardProfile::Admin;
    cardsim::CardSim card{profile};
    CardSimTalker talker{card};
    NimbaCardAPI api{static_cast<NIMBALib::IApduTalker*>(&talker)};
    api.SelectApplet();
    KOInNIMBAPathFID master(NIMBAMFFID(), 0x02);
    Bytes d1 = hexBytes("11 22 33 44 55 66 77 88"), d2 = hexBytes("01 02 03 04 05 06 07 08");
    unsigned char out[16];
    unsigned long outLen = sizeof out;
    api.DESWithDiversifiedKey(master, d1.data(), d1.size(), d2.data(), d2.size(), out, &outLen);
    // E_K'(d1) with K' = E_K(d2) || E_K(d2 xor FF..): the input d1 under the key diversified by
    // the diversification data d2.
    const Bytes k = hexBytes("404142434445464748494A4B4C4D4E4F");
    // The right half of the derived key comes from the complement of d2: 01 becomes FE and 08
    // becomes F7. Each half is one 8-byte block, so the derived key has 16 bytes.
    Bytes inverted = d2;
    for (uint8_t& b : inverted)
        b ^= 0xFF;
    Bytes derived = DesEde(k, d2);
    const Bytes right = DesEde(k, inverted);
    derived.insert(derived.end(), right.begin(), right.end());
    EXPECT_EQ(Bytes(out, out + outLen), DesEde(derived, d1));
}

TEST(HpkcFiles, ContentOfTheObjectFile)
{
    cardsim::CardSim card;
    CardSimTalker talker{card};
    NimbaCardAPI api{static_cast<NIMBALib::IApduTalker*>(&talker)};
    FidAndNameInNIMBAPathFID file(PublicFID(), 0x6A01, nullptr);
    unsigned char id[5] = {1, 2, 3, 4, 5};
    unsigned char label[70];
    std::memset(label, 'L', sizeof label);
    unsigned char v1[3] = {0xA1, 0xA2, 0xA3};
    std::vector<unsigned char> v2(300, 0xB2);
    OSServices::WipedBytes out;
    api.GetHPKCContents(file, 0x01020304, id, 5, label, 70, v1, 3, v2.data(), 300, out);
    ASSERT_GT(out.size(), 200u);
    EXPECT_EQ(hexString(Bytes(out.begin(), out.begin() + 7)).substr(0, 11), "00 6A 6A 01");
    // Bytes 4 and 5 hold a length, high byte first, that leaves out the last four bytes of the
    // file, where the counter stands.
    const size_t withoutCounter = static_cast<size_t>(out[4] << 8 | out[5]);
    EXPECT_EQ(withoutCounter + 4, out.size());
    EXPECT_EQ(out[6], 0x0A);
    // The label record: at most 64 bytes, filled up with FF.
    EXPECT_EQ(hexString(Bytes(out.begin() + 53, out.begin() + 58)), "00 03 10 00 40");
    // The value: tag 10 with 81 03, tag 11 with 82 01 2C.
    EXPECT_EQ(hexString(Bytes(out.begin() + 159, out.begin() + 171)),
              "00 11 10 01 36 10 81 03 A1 A2 A3 11");
    // The next record starts after the value record at 159, its 5-byte header and its 310 bytes of
    // content, at offset 474.
    const size_t oid = 159 + 5 + 310;
    EXPECT_EQ(hexString(Bytes(out.begin() + oid, out.begin() + oid + 13)),
              "00 12 10 00 05 01 02 03 04 05 FF FF FF");
    // The file ends with the counter, low byte first: 0x01020304 is stored as 04 03 02 01.
    EXPECT_EQ(hexString(Bytes(out.end() - 16, out.end())),
              "01 70 00 00 01 01 80 10 00 00 01 00 04 03 02 01");

    api.GetHPKCContents(file, 0, id, 5, label, 10, v1, 3, v1, 3, out);
    EXPECT_EQ(hexString(Bytes(out.begin() + 53, out.begin() + 58)), "00 03 10 00 0A");
    // The label data starts at 58. Ten bytes are used, so FF fills 68 to 121, which keeps the
    // field at 64 bytes and the records behind it in place.
    EXPECT_EQ(Bytes(out.begin() + 68, out.begin() + 122), Bytes(54, 0xFF));
    // Same directory and file number as before, but an identifier of another kind, which is
    // refused.
    FidInNIMBAPathFID other(PublicFID(), 0x6A01);
    EXPECT_EQ(CodeOf([&] { api.GetHPKCContents(other, 0, id, 5, label, 10, v1, 3, v1, 3, out); }),
              ckeFunctionFailed::kCode);
}

TEST_F(Keys, HpkcFilesAreCreatedAndRewrittenAtomically)
{
    NimbaEFAccessCondition ac(1, 1, 0);
    FidAndNameInNIMBAPathFID file(PublicFID(), 0x6A01, nullptr);
    unsigned char id[2] = {1, 2};
    unsigned char label[4] = {'h', 'p', 'k', 'c'};
    unsigned char v1[3] = {1, 2, 3};
    OSServices::WipedBytes expected;
    // The expected bytes come from the same builder that the previous test checks in detail, so
    // here the card's file is compared as a whole.
    api.GetHPKCContents(file, 7, id, 2, label, 4, v1, 3, v1, 3, expected);
    api.CreateHPKC(file, 7, id, 2, label, 4, v1, 3, v1, 3, ac, false);
    const cardsim::Node* node = card.model().mf().child(0x3000)->child(0x3001)->child(0x6A01);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->data, Bytes(expected.begin(), expected.end()));
    unsigned char longer[40];
    std::memset(longer, 9, sizeof longer);
    // The counter moves from 7 to 8 and the first value grows from 3 to 40 bytes, so the rewrite
    // has to change the file's length as well as its content.
    api.GetHPKCContents(file, 8, id, 2, label, 4, longer, 40, v1, 3, expected);
    api.UpdateHPKCAtomically(file, 8, id, 2, label, 4, longer, 40, v1, 3, ac, true);
    // The pointer taken after the creation is read again, so the check relies on the update
    // keeping the same file node on the simulated card.
    EXPECT_EQ(node->data, Bytes(expected.begin(), expected.end()));
}

} // namespace
