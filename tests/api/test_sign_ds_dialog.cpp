// C_Sign with a key of the card's signature application asks for the signature PIN through the
// dialog library, over the simulated card in-process with the stand-in dialog library: one dialog
// per signature (a length query first shows it, the signature after it shows none), the card
// verifying the DS PIN once and clearing it once around each signing command; a failed dialog
// ends the operation and lets the next signature ask again; a blocked DS PIN logs out; without a
// dialog library nothing is shown and nothing reaches the card.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "DsSignFixture.h"
#include "api/LoginDialog.h"
#include "token/pindialog_standin/PinDialogStandIn.h"

namespace {

using dssign::Bytes;
using dssign::RandomData;

class DsSignDialog : public dssign::DsSignFixture {
protected:
    void InstallStandIn()
    {
        InstallDialogLibrary(ZET_TEST_PINDIALOG_FULL);
        Control<ZetStandInResetFn>("ZetStandInReset")();
    }
    // The next dialogs answer status (-1 leaves the preset one) with pin.
    void Answer(int status, const std::string& pin)
    {
        ZetStandInScript s{};
        s.status = status;
        s.result = 1;
        std::memcpy(s.pin, pin.data(), pin.size());
        s.pinLength = static_cast<long>(pin.size());
        Control<ZetStandInSetScriptFn>("ZetStandInSetScript")(&s);
    }
    int Dialogs() { return Control<ZetStandInCallsFn>("ZetStandInCalls")("zetLogin"); }

    // One signature through the calls: Init, a length query, then the signature (single part)
    // or two updates, a length query of the final and the final. dialogsAtQuery: the dialogs
    // shown once the length query has returned. The first failing code, else CKR_OK.
    CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes& data, bool inParts, Bytes& signature,
               int* dialogsAtQuery = nullptr)
    {
        CK_MECHANISM m{type, nullptr, 0};
        CK_RV rv = C_SignInit(h, &m, key);
        if (rv != CKR_OK)
            return rv;
        Bytes in = data;
        CK_ULONG length = 0;
        if (inParts) {
            const CK_ULONG half = in.size() / 2;
            rv = C_SignUpdate(h, in.data(), half);
            if (rv == CKR_OK)
                rv = C_SignUpdate(h, in.data() + half, in.size() - half);
            if (rv == CKR_OK)
                rv = C_SignFinal(h, nullptr, &length);
        } else {
            rv = C_Sign(h, in.data(), in.size(), nullptr, &length);
        }
        if (dialogsAtQuery != nullptr)
            *dialogsAtQuery = Dialogs();
        if (rv != CKR_OK)
            return rv;
        signature.assign(length, 0);
        rv = inParts ? C_SignFinal(h, signature.data(), &length)
                     : C_Sign(h, in.data(), in.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // What C_Sign answers now: CKR_OPERATION_NOT_INITIALIZED once the signature has ended.
    CK_RV SignAgain()
    {
        Bytes data(20, 0x5A), out(512);
        CK_ULONG length = out.size();
        return C_Sign(h, data.data(), data.size(), out.data(), &length);
    }
};

// First in this file: in a run of the whole program in one process, the dialog library must
// not have been loaded before.
TEST_F(DsSignDialog, WithoutADialogLibraryTheSignatureFailsAndNothingReachesTheCard)
{
    card->setApduLog(true);
    const uint8_t tries = DsPinKey()->key.remaining;
    for (bool inParts : {false, true}) {
        SCOPED_TRACE(inParts ? "in parts" : "single part");
        card->clearApduLog();
        Bytes signature;
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  Sign(CKM_SHA256_RSA_PKCS, Bytes(64, 0x31), inParts, signature));
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignAgain());
        EXPECT_EQ(0u, Seen().verifies);
        EXPECT_EQ(0u, Seen().signs);
    }
    EXPECT_EQ(nullptr, hPinDialogLib);
    EXPECT_EQ(tries, DsPinKey()->key.remaining);
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
}

// Each signature shows the dialog once: at the length query, never again for the signature
// itself; the card verifies the DS PIN once before its signing command and clears it once after,
// and OpenSSL accepts the signature under the imported key. The next signature asks again.
TEST_F(DsSignDialog, EachSignatureAsksOnceAndTheCardVerifiesAndClearsTheDsPinOnce)
{
    InstallStandIn();
    Answer(PB_STATUS_OK, dsPin);
    card->setApduLog(true);
    const struct {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* (*md)();
        bool inParts;
        size_t dataLength;
    } cases[] = {
        {"SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS, EVP_sha256, false, 1000},
        {"SHA256_RSA_PKCS in parts", CKM_SHA256_RSA_PKCS, EVP_sha256, true, 333},
        {"SHA1_RSA_PKCS in parts", CKM_SHA1_RSA_PKCS, EVP_sha1, true, 64},
        {"SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS, EVP_sha512, false, 5},
        {"RSA_PKCS", CKM_RSA_PKCS, nullptr, false, 35},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            card->clearApduLog();
            const Bytes data = RandomData(c.dataLength);
            const int before = Dialogs();
            int atQuery = 0;
            Bytes signature;
            ASSERT_EQ(CKR_OK, Sign(c.mechanism, data, c.inParts, signature, &atQuery));
            EXPECT_EQ(before + 1, atQuery);
            EXPECT_EQ(before + 1, Dialogs());
            EXPECT_TRUE(Verifies(c.md == nullptr ? nullptr : c.md(), data, signature));
            const CardView seen = Seen();
            EXPECT_EQ(1u, seen.verifies);
            EXPECT_EQ(1u, seen.signs);
            EXPECT_EQ(1u, seen.clears);
            EXPECT_EQ(0u, seen.smFaults);
            EXPECT_FALSE(DsPinVerifiedOnCard());
            EXPECT_FALSE(card->model().smOpen());
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignAgain());
        }
    }
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_EQ(0, reader.openTransactions);
}

// C_SignRecover with the DS key asks once as well, and the card's signature verifies; none of
// the signing calls asks anything when no signature is running: they answer
// CKR_OPERATION_NOT_INITIALIZED, also right after a signature with the DS key.
TEST_F(DsSignDialog, SignRecoverAsksOnceAndCallsWithoutAnOperationAskNothing)
{
    InstallStandIn();
    Answer(PB_STATUS_OK, dsPin);
    card->setApduLog(true);
    Bytes data = RandomData(40), signature(256);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_SignRecoverInit(h, &m, key));
    CK_ULONG length = signature.size();
    const int before = Dialogs();
    ASSERT_EQ(CKR_OK, C_SignRecover(h, data.data(), data.size(), signature.data(), &length));
    signature.resize(length);
    EXPECT_EQ(before + 1, Dialogs());
    EXPECT_TRUE(Verifies(nullptr, data, signature));
    EXPECT_EQ(1u, Seen().verifies);
    EXPECT_EQ(1u, Seen().clears);

    Bytes ignored;
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, data, false, ignored));
    card->clearApduLog();
    const int after = Dialogs();
    Bytes out(256);
    length = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED,
              C_SignRecover(h, data.data(), data.size(), out.data(), &length));
    length = out.size();
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_SignFinal(h, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignAgain());
    EXPECT_EQ(after, Dialogs());
    EXPECT_TRUE(card->apduLog().empty());
}

// A dialog that gives no signature PIN ends the operation with its code and sends nothing to the
// card; a wrong DS PIN costs exactly one try. Each time the token forgets that it showed the
// dialog, so the next signature asks again and succeeds.
TEST_F(DsSignDialog, AFailedDialogEndsTheSignatureAndTheNextOneAsksAgain)
{
    InstallStandIn();
    card->setApduLog(true);
    const struct {
        const char* what;
        int status;
        std::string pin;
        CK_RV expected;
        bool tryUsed;
    } cases[] = {
        {"cancelled", PB_STATUS_ABORT, dsPin, CKR_FUNCTION_CANCELED, false},
        {"nothing answered", -1, dsPin, CKR_FUNCTION_FAILED, false},
        {"wrong DS PIN", PB_STATUS_OK, "11112222", CKR_PIN_INCORRECT, true},
    };
    for (const auto& c : cases) {
        for (bool inParts : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (inParts ? " in parts" : ""));
            card->clearApduLog();
            const uint8_t tries = DsPinKey()->key.remaining;
            Answer(c.status, c.pin);
            int before = Dialogs();
            Bytes signature;
            const Bytes data = RandomData(48);
            EXPECT_EQ(c.expected, Sign(CKM_SHA256_RSA_PKCS, data, inParts, signature));
            EXPECT_EQ(before + 1, Dialogs());
            EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignAgain());
            EXPECT_EQ(0u, Seen().signs);
            EXPECT_EQ(c.tryUsed ? 1u : 0u, Seen().verifies);
            EXPECT_EQ(c.tryUsed ? tries - 1 : tries, DsPinKey()->key.remaining);
            EXPECT_FALSE(DsPinVerifiedOnCard());
            EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));

            Answer(PB_STATUS_OK, dsPin);
            before = Dialogs();
            ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, data, inParts, signature));
            EXPECT_EQ(before + 1, Dialogs());
            EXPECT_TRUE(Verifies(EVP_sha256(), data, signature));
            EXPECT_EQ(DsPinKey()->key.maxTries, DsPinKey()->key.remaining);
        }
    }
}

// A DS PIN that the card reports blocked logs the token out and ends the signature with
// CKR_PIN_LOCKED, with nothing signed.
TEST_F(DsSignDialog, ABlockedDsPinLogsOutAndGivesPinLocked)
{
    InstallStandIn();
    Answer(PB_STATUS_OK, dsPin);
    ASSERT_EQ(CKR_OK, LoginUser(h, UserPin()));
    DsPinKey()->key.remaining = 0;
    card->setApduLog(true);
    Bytes signature;
    EXPECT_EQ(CKR_PIN_LOCKED, Sign(CKM_SHA256_RSA_PKCS, Bytes(32, 7), false, signature));
    EXPECT_EQ(0u, Seen().signs);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SignAgain());
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, State(h));
    EXPECT_FALSE(DsPinVerifiedOnCard());
}

// A key whose CRT parts do not all fill half the modulus goes to the card with each part in its
// place (the card splits the parts into equal lengths), and its signatures verify.
class DsSignShortCrt : public DsSignDialog {
protected:
    void SetUp() override
    {
        shortCrtKey = true;
        DsSignDialog::SetUp();
    }
};

TEST_F(DsSignShortCrt, AKeyWithACrtPartShorterThanHalfTheModulusSignsCorrectly)
{
    InstallStandIn();
    Answer(PB_STATUS_OK, dsPin);
    for (bool inParts : {false, true}) {
        const Bytes data = RandomData(90);
        Bytes signature;
        ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, data, inParts, signature));
        EXPECT_TRUE(Verifies(EVP_sha256(), data, signature));
    }
}

// Eight threads draw random bytes in public sessions while another session signs with the DS key
// under secure messaging: each draw's GET CHALLENGE commands reach the card back to back, never
// inside the signature's secure-messaging exchange, so the card never reports a broken exchange,
// the card's and the library's counters stay in step and every signature verifies.
TEST_F(DsSignDialog, EightThreadsDrawRandomBytesWhileAnotherSessionSignsUnderSecureMessaging)
{
    InstallStandIn();
    Answer(PB_STATUS_OK, dsPin);
    card->setApduLog(true);
    constexpr int kDrawers = 8;
    constexpr int kSignatures = 6;
    dssign::RandomDrawers drawers(slot, kDrawers);
    for (int i = 0; i < kSignatures; ++i) {
        SCOPED_TRACE(i);
        const Bytes data = RandomData(200 + i);
        Bytes signature;
        EXPECT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, data, i % 2 == 1, signature));
        EXPECT_TRUE(Verifies(EVP_sha256(), data, signature));
    }
    drawers.Stop();
    EXPECT_EQ(0, drawers.Failures());

    const CardView seen = Seen();
    EXPECT_EQ(static_cast<size_t>(kSignatures), seen.signs);
    EXPECT_EQ(static_cast<size_t>(kSignatures), seen.verifies);
    EXPECT_EQ(static_cast<size_t>(kSignatures), seen.clears);
    EXPECT_LT(0u, seen.smCommands);
    EXPECT_EQ(0u, seen.smFaults);
    EXPECT_FALSE(card->model().smOpen());
    // Each draw of 300 bytes: GET CHALLENGE 128, 128, 44 in the clear, one right after another.
    const std::vector<cardsim::ApduLogEntry> log = card->apduLog();
    auto challenge = [&](size_t i, uint8_t le) {
        const Bytes& c = log[i].command;
        return c.size() == 5 && c[0] == 0x00 && c[1] == 0x84 && c[4] == le;
    };
    size_t firstSign = log.size(), lastSign = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].command.size() >= 4 && (log[i].command[0] & 0x10) == 0 &&
            log[i].command[1] == dssign::kInsSign) {
            firstSign = std::min(firstSign, i);
            lastSign = i;
        }
    int complete = 0, broken = 0, between = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (challenge(i, 44)) {
            if (i >= 2 && challenge(i - 1, 128) && challenge(i - 2, 128))
                ++complete;
            else
                ++broken;
            if (i > firstSign && i < lastSign)
                ++between;
        }
    EXPECT_EQ(drawers.Draws(), complete);
    EXPECT_EQ(0, broken);
    EXPECT_LT(0, between) << "no draw ran while the signatures were made";
}

} // namespace
