#pragma once
// The PIN tests' token over the simulated Token card in strict mode, with what card creation
// leaves and the profile lacks (every settings item, the PIN history file, optionally the SSCD
// DF), the stand-in dialog library installed in the test's own root, and the card's view of
// the PINs, the history, the freshness and the settings.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBACardAPI.h"
#include "NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "pindialog/pkcsPinDialog.h"
#include "token/pindialog_standin/PinDialogStandIn.h"
#include "services/OSServices.h"
#include "services/ServicesTestUtil.h"
#include "token/BaseTokenFrame.h"
#include "token/DataBase.h"
#include "token/FSTokenSharedMemory.h"
#include "token/PinDialogBinding.h"

namespace pintest {

using cardsim::Bytes;

const unsigned char kSOPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};

inline Bytes Sha1(const Bytes& b)
{
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), d.data());
    return d;
}

inline Bytes B(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// What the library's own card creation leaves and the Token profile lacks: the SO PIN
// allows tickets, the settings files hold every item (a file's size is fixed, so a missing
// item could not be added), and the user PIN history file (3F00/3000/B000, records of 20
// bytes behind a 6-byte header).
inline void PrepareTokenCardForPins(cardsim::CardSim& simCard, unsigned char changeAfterUnlock = 0,
                                    bool ds = false)
{
    cardsim::Node* p11 = simCard.model().mf().child(0x3000);
    simCard.setStrict(true);
    simCard.model().mf().child(0x10)->key.prop[0] |= 0x80;
    // The user PIN as card creation makes it under the rules item 706 below (4 to 16
    // characters): its maximum-length byte is 16, not the 255 of a database without 706.
    simCard.model().mf().child(0x20)->key.prop[6] = 0x10;
    Bytes eeee;
    auto item = [](Bytes& file, unsigned short tag, const Bytes& value) {
        file.push_back(static_cast<uint8_t>(tag >> 8));
        file.push_back(static_cast<uint8_t>(tag));
        file.push_back(static_cast<uint8_t>(value.size()));
        file.insert(file.end(), value.begin(), value.end());
    };
    item(eeee, 704, hexBytes("00 00 0A 0A 0A 00 01"));
    item(eeee, 705, {1});
    item(eeee, 706, hexBytes("00 04 10 00 00 00 00 00 00 01"));
    item(eeee, 707, hexBytes("00 04 10 00 00 00 00 00 00 00"));
    for (unsigned short tag : {709, 710, 714})
        item(eeee, tag, Bytes(4, 0));
    for (unsigned short tag : {712, 713, 716, 717})
        item(eeee, tag, {0});
    item(eeee, 715, {1}); // one finger
    item(eeee, 719, {changeAfterUnlock});
    item(eeee, 721, {0xFF, 0xFF});
    item(eeee, 722, {0xFF, 0xFF});
    // The DS application: DS PIN and PUK rules of 4 to 8 characters, 3 unblocks, 3 tries.
    Bytes dsSettings(63, 0xFF);
    dsSettings[0] = ds ? 1 : 0;
    const Bytes dsRules = hexBytes("08 04 00 00 00 00 00 00 00 00 03 03");
    std::copy(dsRules.begin(), dsRules.end(), dsSettings.begin() + 3);
    std::copy(dsRules.begin(), dsRules.end(), dsSettings.begin() + 15);
    item(eeee, 723, dsSettings);
    p11->child(0xEEEE)->data = eeee;
    Bytes eeef;
    item(eeef, 708, {0});
    item(eeef, 711, B("20260101"));
    item(eeef, 718, Bytes(12, '0'));
    p11->child(0xEEEF)->data = eeef;
    if (ds) {
        // The SSCD DF as card creation leaves it: DF type 6, no DS PIN and PUK yet.
        NimbaDFAccessCondition sscd(IDFAccessCondition::DF_SSCD_WITH_CODES, 1, false, 0);
        auto df = std::make_unique<cardsim::Node>();
        df->kind = cardsim::NodeKind::DF;
        df->fid = 0x3004;
        df->name = B("SSCD");
        df->sec = Bytes(sscd.getAC(), sscd.getAC() + NimbaDFAccessCondition::AC_LENGTH);
        df->lcs = 0x04;
        cardsim::Node* dsDF = simCard.model().addNode(*p11, std::move(df));
        // 0x42: the DS PIN or the DS PUK (a logical OR of 02 40 and 02 41).
        auto either = std::make_unique<cardsim::Node>();
        either->kind = cardsim::NodeKind::Key;
        either->fid = 0x42;
        either->sec = hexBytes("00 00 00 FF 00 FF 00 10 00 00 00 00 00 00");
        either->lcs = 0x04;
        either->key.number = 0x42;
        either->key.kind = cardsim::KeyKind::Logical;
        either->key.prop = hexBytes("00 01 0F 00 A3");
        either->key.value = hexBytes("E3 0A 89 02 02 40 89 02 02 41 88 00");
        either->sizeField = static_cast<uint16_t>(either->key.value.size());
        simCard.model().addNode(*dsDF, std::move(either));
    }
    auto history = std::make_unique<cardsim::Node>();
    history->kind = cardsim::NodeKind::EF;
    history->fid = 0xB000;
    history->name = Bytes{'U', 's', 'e', 'r', 'H', 'i', 's', 't'};
    history->sec = hexBytes("00 00 00 30 00 30 00 30");
    history->lcs = 0x04;
    history->data = Bytes(6 + 10 * 20, 0);
    history->data[1] = 20;
    simCard.model().addNode(*p11, std::move(history));
}

class PinsOnSimulator : public NimbaTokenOnSimulator {
protected:
    void SetUp() override
    {
        NimbaTokenOnSimulator::SetUp();
        // A root of its own: the dialog library a test installs is found there.
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        svctest::MakeDirs(base);
        std::string pattern = base + "/pins-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        chmod(pattern.c_str(), 0755);
        m_root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        svctest::MakeDirs(m_root + "/tmp");
        PrepareCard();
        Recognise();
    }
    void TearDown() override
    {
        unsetenv("DS_SYNCH_POLICY");
        NimbaTokenOnSimulator::TearDown();
        ZetPaths::SetRootForTests("");
        svctest::RemoveTree(m_root);
    }

    // What the library's own card creation leaves and the Token profile lacks
    // (PrepareTokenCardForPins).
    void PrepareCard(unsigned char changeAfterUnlock = 0, bool ds = false)
    {
        PrepareTokenCardForPins(*card, changeAfterUnlock, ds);
    }
    void Recognise()
    {
        DropToken();
        MakeToken();
        token->CheckValidity(false, false);
        ASSERT_TRUE(token->Valid());
    }
    cardsim::Node* Key(uint16_t number) { return card->model().mf().child(number); }
    cardsim::Node* P11() { return card->model().mf().child(0x3000); }
    Bytes UserPinValue() { return Key(0x20)->key.value; }
    uint8_t Freshness() { return P11()->child(0x3003)->child(0x4001)->data[3]; }
    // The history's records in use.
    std::vector<Bytes> History()
    {
        const Bytes& d = P11()->child(0xB000)->data;
        std::vector<Bytes> records;
        for (unsigned n = 0; n < d[5]; ++n)
            records.emplace_back(d.begin() + 6 + n * 20, d.begin() + 26 + n * 20);
        return records;
    }
    // The value of a settings item in the card's EEEE (or EEEF) file (empty when missing).
    Bytes CardSetting(unsigned short tag, uint16_t file = 0xEEEE)
    {
        const Bytes& d = P11()->child(file)->data;
        for (size_t at = 0; at + 3 <= d.size();) {
            const unsigned short t = static_cast<unsigned short>(d[at] << 8 | d[at + 1]);
            const size_t len = d[at + 2];
            if (t == tag)
                return Bytes(d.begin() + at + 3, d.begin() + at + 3 + len);
            at += 3 + len;
        }
        return {};
    }
    CK_RV LoginSO()
    {
        return CodeOf(
            [&] { token->LoginAsSO(CKU_SO, const_cast<unsigned char*>(kSOPin), sizeof kSOPin); });
    }
    void ExpectNoViolation()
    {
        const std::vector<std::string> v = card->acViolations();
        EXPECT_TRUE(v.empty()) << (v.empty() ? "" : v.front());
    }

    // ---- the stand-in dialog library ----
    void InstallDialogs()
    {
        const std::string dir = ZetPaths::LibDir();
        svctest::MakeDirs(dir);
        chmod(dir.c_str(), 0755);
        const std::string target = dir + "/libZetPinDialog.so";
        std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
        ASSERT_NE(CPinDialogLibrary::Process().Handle(), nullptr);
        Control<ZetStandInResetFn>("ZetStandInReset")();
    }
    template <class Fn>
    Fn Control(const char* name)
    {
        return reinterpret_cast<Fn>(dlsym(CPinDialogLibrary::Process().Handle(), name));
    }
    void DialogAnswers(int status, const std::string& pin)
    {
        ZetStandInScript s{};
        s.status = status;
        s.result = 1;
        std::memcpy(s.pin, pin.data(), pin.size());
        s.pinLength = static_cast<long>(pin.size());
        Control<ZetStandInSetScriptFn>("ZetStandInSetScript")(&s);
    }
    // Adds the biometric key object 0x23 (free access) with the fingers given (1..10) and makes
    // the token's user key type `type`.
    void AddBioKey(std::vector<int> fingers, uint8_t remaining, unsigned char type)
    {
        auto n = std::make_unique<cardsim::Node>();
        n->kind = cardsim::NodeKind::Key;
        n->fid = 0x0023;
        n->sec = Bytes(14, 0x00);
        n->key.number = 0x23;
        n->key.kind = cardsim::KeyKind::Bio;
        n->key.prop = Bytes{0x80, 0x01, 0x00, 0x00, 0x00};
        n->key.maxTries = 3;
        n->key.remaining = remaining;
        for (int f : fingers)
            n->key.fingers[f] = Bytes(40, static_cast<uint8_t>(0xA0 + f));
        card->model().addNode(card->model().mf(), std::move(n));
        token->SetUserKeyTypeForTest(type);
        token->CardAPI().SetNimbaData(type, nullptr);
    }
    int DialogCalls(const char* entry)
    {
        return Control<ZetStandInCallsFn>("ZetStandInCalls")(entry);
    }
    zetInitPINData LastInitRecord()
    {
        zetInitPINData r;
        std::memset(&r, 0, sizeof r);
        Control<ZetStandInLastInitRecordFn>("ZetStandInLastInitRecord")(&r);
        return r;
    }

    std::string m_root;
};

} // namespace pintest
