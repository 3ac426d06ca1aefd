// On the bench (pcscd, vpcd and the simulated token card with its signature application active,
// tracing each APDU into $ZET_BENCH_DIR/sim0.log): eight threads draw random bytes in public
// sessions while another session signs with a DS key, the signature PIN from the stand-in dialog
// library. Every signature verifies with OpenSSL, each draw's GET CHALLENGE commands reach the
// card back to back, and the card never reports a broken secure-messaging exchange.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchTest.h"
#include "DsSignCalls.h"
#include "api/Globals.h"
#include "services/ZetPaths.h"
#include "token/PinDialogBinding.h"
#include "token/pindialog_standin/PinDialogStandIn.h"

namespace {

using dssign::Bytes;

// The card's trace lines ("CLA INS P1 P2 len N -> M bytes SW xx xx").
std::vector<std::string> CardTrace()
{
    std::vector<std::string> lines;
    std::ifstream in(std::string(std::getenv("ZET_BENCH_DIR")) + "/sim0.log");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 5, "APDU ") == 0)
            lines.push_back(line.substr(5));
    return lines;
}

class DsSignBench : public apitest::CardBenchTest {
protected:
    void SetUp() override
    {
        CardBenchTest::SetUp();
        if (IsSkipped())
            return;
        // A root of this program's own: its dialog library is the stand-in.
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        std::system(("mkdir -p '" + base + "'").c_str());
        std::string pattern = base + "/dsbench-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(root));
        std::system(("mkdir -p '" + root + "/tmp' '" + ZetPaths::LibDir() + "'").c_str());
        const std::string target = ZetPaths::LibDir() + "/libZetPinDialog.so";
        std::ifstream in(ZET_TEST_PINDIALOG_FULL, std::ios::binary);
        ASSERT_TRUE(in.good());
        std::ofstream(target, std::ios::binary) << in.rdbuf();
        chmod(target.c_str(), 0755);
        void* dialogs = CPinDialogLibrary::Process().Handle();
        ASSERT_NE(nullptr, dialogs);
        ZetStandInScript script{};
        script.status = PB_STATUS_OK;
        script.result = 1;
        std::memcpy(script.pin, dsPin.data(), dsPin.size());
        script.pinLength = static_cast<long>(dsPin.size());
        reinterpret_cast<ZetStandInSetScriptFn>(dlsym(dialogs, "ZetStandInSetScript"))(&script);

        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        CK_SLOT_ID ids[2];
        CK_ULONG count = 2;
        ASSERT_EQ(CKR_OK, C_GetSlotList(CK_TRUE, ids, &count));
        ASSERT_LE(1u, count);
        slot = ids[0];
        ASSERT_EQ(CKR_OK,
                  C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        ASSERT_EQ(CKR_OK, dssign::SetUpDsPin(h, "87654321", "61527384", dsPin));
        ASSERT_EQ(CKR_OK, dssign::ImportDsKey(h, "1234", dsPin, key));
    }
    void TearDown() override
    {
        apitest::FinaliseAll();
        if (!root.empty()) {
            ZetPaths::SetRootForTests("");
            std::system(("rm -rf '" + root + "'").c_str());
        }
    }
    CK_RV Sign(const Bytes& data, Bytes& signature)
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes in = data;
        signature.assign(256, 0);
        CK_ULONG length = signature.size();
        CK_RV rv = C_SignInit(h, &m, key.handle);
        if (rv == CKR_OK)
            rv = C_Sign(h, in.data(), in.size(), signature.data(), &length);
        signature.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    std::string root;
    std::string dsPin = "40897153";
    dssign::DsKey key;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE h = 0;
};

TEST_F(DsSignBench, EightThreadsDrawRandomBytesWhileAnotherSessionSignsUnderSecureMessaging)
{
    const size_t mark = CardTrace().size();
    constexpr int kDrawers = 8;
    constexpr int kSignatures = 5;
    dssign::RandomDrawers drawers(slot, kDrawers);
    for (int i = 0; i < kSignatures; ++i) {
        SCOPED_TRACE(i);
        const Bytes data = dssign::RandomData(100 + i);
        Bytes signature;
        EXPECT_EQ(CKR_OK, Sign(data, signature));
        EXPECT_TRUE(key.Verifies(EVP_sha256(), data, signature));
    }
    drawers.Stop();
    EXPECT_EQ(0, drawers.Failures());

    // What the card saw meanwhile: the signatures (chained parts once), no answer of a broken
    // secure-messaging exchange, and each draw's three GET CHALLENGE commands back to back.
    const std::vector<std::string> all = CardTrace();
    ASSERT_LE(mark, all.size());
    const std::vector<std::string> trace(all.begin() + static_cast<std::ptrdiff_t>(mark),
                                         all.end());
    auto is = [](const std::string& line, const char* header, const char* tail) {
        return line.compare(3, std::strlen(header), header) == 0 &&
               line.find(tail) != std::string::npos;
    };
    int signs = 0, smFaults = 0, smCommands = 0, complete = 0, broken = 0, between = 0;
    size_t firstSign = trace.size(), lastSign = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
        const std::string& line = trace[i];
        if (line.compare(0, 1, "1") != 0 && is(line, "2A", "")) {
            ++signs;
            firstSign = std::min(firstSign, i);
            lastSign = i;
        }
        if (line.compare(0, 2, "0C") == 0 || line.compare(0, 2, "8C") == 0)
            ++smCommands;
        for (const char* sw : {"SW 69 87", "SW 69 88", "SW 68 82"})
            if (line.find(sw) != std::string::npos)
                ++smFaults;
    }
    auto challenge = [&](size_t i, const char* answer) {
        return trace[i].compare(0, 11, "00 84 00 00") == 0 &&
               trace[i].find(answer) != std::string::npos;
    };
    for (size_t i = 0; i < trace.size(); ++i)
        if (challenge(i, "-> 46 bytes")) {
            if (i >= 2 && challenge(i - 1, "-> 130 bytes") && challenge(i - 2, "-> 130 bytes"))
                ++complete;
            else
                ++broken;
            if (i > firstSign && i < lastSign)
                ++between;
        }
    EXPECT_EQ(kSignatures, signs);
    EXPECT_LT(0, smCommands);
    EXPECT_EQ(0, smFaults);
    EXPECT_EQ(drawers.Draws(), complete);
    EXPECT_EQ(0, broken);
    EXPECT_LT(0, between) << "no draw ran while the signatures were made";
}

} // namespace
