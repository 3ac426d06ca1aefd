// C_InitToken's road and key generation through a real pcscd, vpcd and the simulator program on a
// factory card: after the initialisation a second process recognises the new token, and a key
// pair generated in one process is listed by the other.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ChildGuard.h"
#include "NIMBAToken/NIMBAToken.h"
#include "objects/CodeOf.h"
#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"
#include "pindialog/pkcsPinDialog.h"
#include "token/BaseObjectId.h"
#include "token/PinDialogRecords.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Plays two applications taking turns on one card: the parent changes the card, then
// InSecondProcess forks a child that looks at the result through a BenchToken of its own. The
// parent finishes each change before the fork and waits for the child before it goes on, so the
// turns need no pipe. A child can only answer with its exit status, so the checks give each failed
// step its own number. The user PIN set in the first block is the one that both later logins
// depend on.
unsigned char kReader[] = "Virtual PCD 00 00";
unsigned char kSoPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
unsigned char kUserPin[] = {'1', '2', '3', '4'};

// A token of its own on the bench's reader, its session collection registered as the slot does.
class BenchToken {
public:
    // ms_pCollections is used here and again in the destructor, so it has to outlive the object.
    // Both processes declare their CObjectModelGlobals before a BenchToken, which also destroys it
    // afterwards.
    BenchToken() : token(slot, kReader)
    {
        CSuperCollection::ms_pCollections->AddHandleCollection(&token.SessionCollection());
        token.CheckValidity(false, false);
    }
    ~BenchToken()
    {
        // Runs before the members are destroyed, so the shared list does not keep a pointer to the
        // session collection of a dead token.
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token.SessionCollection());
    }
    CK_RV LoginUser()
    {
        CVerifyDialogRecord record;
        return CodeOf(
            [&] { token.LoginAsUser(CKU_USER, kUserPin, sizeof kUserPin, record.Data()); });
    }

    // Declared before token because members are built in this order and token's constructor takes
    // the slot.
    CTestSlot slot;
    NimbaToken token;
};

// Runs a check in a second process with a token of its own; its exit status (0: it held).
int InSecondProcess(const std::function<int(BenchToken&)>& check)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int status = 3;
        {
            // The inner block destroys the token and the globals before _exit, which runs no
            // destructors itself.
            CObjectModelGlobals globals;
            try {
                BenchToken other;
                status = check(other);
            } catch (...) {
                // An exception caught here cannot unwind into the child's copy of the test body
                // and run the rest of the test twice.
                status = 5;
            }
        }
        _exit(status);
    }
    testkit::ChildGuard childGuard(child);
    int status = 0;
    // A failed wait or a child killed by a signal gives -1, which no exit status (0 to 255) can
    // equal.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(ManageThroughPcscd, InitialisedTokenAndGeneratedKeySeenByAnotherProcess)
{
    if (!std::getenv("ZET_BENCH_DIR"))
        GTEST_SKIP() << "runs only inside the card bench";
    CObjectModelGlobals globals;
    {
        BenchToken factory;
        ASSERT_FALSE(factory.token.Valid()) << "a factory card holds no token";
        // A PKCS #11 label is 32 bytes, padded with blanks and not null-terminated: 11 bytes of
        // text, then 21 spaces.
        std::vector<unsigned char> label(32, ' ');
        std::memcpy(label.data(), "bench token", 11);
        ASSERT_EQ(CodeOf([&] {
                      factory.token.Initialize(kSoPin, sizeof kSoPin, label.data(), nullptr,
                                               nullptr);
                  }),
                  CKR_OK);
        EXPECT_TRUE(factory.token.Valid());
        // The SO sets the user PIN.
        ASSERT_EQ(CodeOf([&] { factory.token.LoginAsSO(CKU_SO, kSoPin, sizeof kSoPin); }), CKR_OK);
        ASSERT_EQ(CodeOf([&] { factory.token.InitPIN(kUserPin, sizeof kUserPin); }), CKR_OK);
    }

    // Another process recognises the new token, with its label.
    EXPECT_EQ(InSecondProcess([](BenchToken& other) {
                  if (!other.token.Valid())
                      return 4;
                  CK_TOKEN_INFO info{};
                  other.token.GetInfo(&info);
                  if (std::memcmp(info.label, "bench token", 11) != 0)
                      return 6;
                  return (info.flags & CKF_TOKEN_INITIALIZED) != 0 ? 0 : 7;
              }),
              0);

    // A key pair generated here is listed there.
    BenchToken user;
    ASSERT_TRUE(user.token.Valid());
    ASSERT_EQ(user.LoginUser(), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    unsigned char exponent[] = {0x01, 0x00, 0x01}, id[] = {0x5A};
    CK_ATTRIBUTE pubTempl[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_MODULUS_BITS, &bits, sizeof bits},
                               {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                               {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privTempl[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_DECRYPT, &yes, 1},
                                {CKA_ID, id, sizeof id}};
    CPKCSObject *pubOut = nullptr, *privOut = nullptr;
    ASSERT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(&user.token, 0, &pubOut, &privOut, pubTempl,
                                                      4, privTempl, 4, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                      nullptr, 0);
              }),
              CKR_OK);
    // Declared after user, so both key objects are destroyed before the token they were made on.
    std::unique_ptr<CPKCSObject> pubKey(pubOut), privKey(privOut);
    const unsigned short number = dynamic_cast<const BaseObjectId*>(privKey->TokenId())->GetId();

    EXPECT_EQ(InSecondProcess([number](BenchToken& other) {
                  if (!other.token.Valid())
                      return 4;
                  // The key was generated with CKA_PRIVATE, so the child needs a user login of its
                  // own before looking for it.
                  if (other.LoginUser() != CKR_OK)
                      return 6;
                  std::vector<IObjectId*> ids;
                  other.token.GetObjectIds(TOKEN_OBJECT_PRIVATE_KEY, ids, IObjectId::SCOPE_ALL);
                  // Stays 7 unless an id matches; the loop runs on after a match because every
                  // returned id must still be deleted.
                  int status = 7;
                  for (IObjectId* found : ids) {
                      const BaseObjectId* base = dynamic_cast<const BaseObjectId*>(found);
                      if (base != nullptr && base->GetId() == number)
                          status = 0;
                      delete found;
                  }
                  return status;
              }),
              0);
}

} // namespace
