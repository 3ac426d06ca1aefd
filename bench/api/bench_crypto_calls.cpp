// The crypto calls of libZETP11 against SoftHSM2 in the same run, and a signature on the card,
// run inside the card bench (pcscd, vpcd and the simulated token card):
//   Digest_SHA256_1MiB/<module>  C_DigestInit + C_Digest of 1 MiB;
//   Verify_RSA2048/<module>      C_VerifyInit + C_Verify (CKM_SHA256_RSA_PKCS, 256 bytes) with
//                                the public key as a session object, the signature OpenSSL's;
//   Sign_RSA2048_Card            C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS, user logged in) with
//                                an RSA-2048 key generated on the card, against the wall time of
//                                the card round trips it needs, measured by a timing shim over
//                                SCardTransmit (transmit_shim.cpp, preloaded: the program starts
//                                itself again with LD_PRELOAD set).
// Both modules are loaded with dlopen and used through C_GetFunctionList. SoftHSM2's token lives
// in a private folder of this run (SOFTHSM2_CONF). The figures (operations per second, the ratio,
// the overhead over the round trips, the APDUs of one signature) are printed after the run;
// nothing is asserted on time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "services/zetPkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
const char kShimActive[] = "ZET_TRANSMIT_SHIM_ACTIVE";

struct Module {
    const char* name;
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE publicKey = 0;
};

Module g_ours{"ZETP11"};
Module g_softhsm{"SoftHSM2"};

// Wall time and iterations per benchmark name, for the summary.
struct Measured {
    double ns = 0;
    double iterations = 0;
    double OpsPerSecond() const { return ns > 0 ? iterations * 1e9 / ns : 0; }
};
std::map<std::string, Measured> g_measured;

Bytes Number(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// The test key and OpenSSL's SHA256-RSA-PKCS signature of the message.
struct VerifyCase {
    Bytes modulus, exponent, message = Bytes(256, 0x5C), signature;
};
VerifyCase g_verify;

bool MakeVerifyCase()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr)
        return false;
    g_verify.modulus = Number(key, OSSL_PKEY_PARAM_RSA_N);
    g_verify.exponent = Number(key, OSSL_PKEY_PARAM_RSA_E);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 512;
    g_verify.signature.resize(length);
    const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, g_verify.signature.data(), &length, g_verify.message.data(),
                                   g_verify.message.size()) == 1;
    g_verify.signature.resize(length);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool Load(Module& m, const char* path)
{
    m.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "%s: %s\n", m.name, dlerror());
        return false;
    }
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(m.handle, "C_GetFunctionList"));
    return get != nullptr && get(&m.f) == CKR_OK && m.f->C_Initialize(nullptr) == CKR_OK;
}

bool FirstSlotWithToken(Module& m, CK_SLOT_ID& slot)
{
    CK_SLOT_ID ids[16];
    CK_ULONG count = 16;
    if (m.f->C_GetSlotList(CK_TRUE, ids, &count) != CKR_OK || count == 0)
        return false;
    slot = ids[0];
    return true;
}

// SoftHSM2 with a token of its own in a fresh folder of this run.
bool PrepareSoftHsm()
{
    char pattern[] = "/tmp/zet-bench-softhsm-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    const std::string dir = pattern;
    const std::string tokens = dir + "/tokens";
    if (mkdir(tokens.c_str(), 0700) != 0)
        return false;
    std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << tokens
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (!Load(g_softhsm, kSoftHsm))
        return false;
    CK_SLOT_ID ids[4];
    CK_ULONG count = 4;
    if (g_softhsm.f->C_GetSlotList(CK_FALSE, ids, &count) != CKR_OK || count == 0)
        return false;
    unsigned char so[] = "10203040";
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "zet bench", 9);
    if (g_softhsm.f->C_InitToken(ids[0], so, 8, label) != CKR_OK)
        return false;
    CK_SLOT_ID slot = 0;
    return FirstSlotWithToken(g_softhsm, slot) &&
           g_softhsm.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &g_softhsm.session) == CKR_OK;
}

bool PublicKeyObject(Module& m)
{
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &no, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_MODULUS, g_verify.modulus.data(), g_verify.modulus.size()},
                        {CKA_PUBLIC_EXPONENT, g_verify.exponent.data(), g_verify.exponent.size()}};
    return m.f->C_CreateObject(m.session, t, sizeof t / sizeof t[0], &m.publicKey) == CKR_OK;
}

void Note(benchmark::State& state, const std::string& name, double ns)
{
    Measured& m = g_measured[name];
    m.ns += ns;
    m.iterations += static_cast<double>(state.iterations());
    state.counters["ops_per_s"] = ns > 0 ? static_cast<double>(state.iterations()) * 1e9 / ns : 0.0;
}

void DigestSha256(benchmark::State& state, Module* m, std::string name)
{
    if (m->session == 0) {
        state.SkipWithError("module not ready");
        return;
    }
    Bytes data(1 << 20, 0xA5), digest(32);
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        CK_ULONG length = digest.size();
        if (m->f->C_DigestInit(m->session, &mech) != CKR_OK ||
            m->f->C_Digest(m->session, data.data(), data.size(), digest.data(), &length) !=
                CKR_OK) {
            state.SkipWithError("C_Digest failed");
            break;
        }
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    Note(state, name, ns);
}

void VerifyRsa2048(benchmark::State& state, Module* m, std::string name)
{
    if (m->publicKey == 0) {
        state.SkipWithError("module not ready");
        return;
    }
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (m->f->C_VerifyInit(m->session, &mech, m->publicKey) != CKR_OK ||
            m->f->C_Verify(m->session, g_verify.message.data(), g_verify.message.size(),
                           g_verify.signature.data(), g_verify.signature.size()) != CKR_OK) {
            state.SkipWithError("C_Verify failed");
            break;
        }
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }
    Note(state, name, ns);
}

// ---- the signature on the card ----

using TotalsFn = void (*)(unsigned long*, double*);
using RecordFn = void (*)(int);
using RecordedFn = const char* (*)(unsigned long);

CK_SESSION_HANDLE g_cardSession = 0;
CK_OBJECT_HANDLE g_cardKey = 0;
std::vector<std::string> g_signatureApdus;
double g_signNs = 0, g_transmitNs = 0, g_signatures = 0, g_signApdus = 0;
double g_transactionNs = 0, g_transactions = 0;

// The user logs in on the card's token and the card generates an RSA-2048 key pair.
bool PrepareCardKey(CK_SLOT_ID slot)
{
    CK_FUNCTION_LIST_PTR f = g_ours.f;
    unsigned char pin[] = "1234";
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                         &g_cardSession) != CKR_OK ||
        f->C_Login(g_cardSession, CKU_USER, pin, 4) != CKR_OK)
        return false;
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    unsigned char id[] = {0xBE, 0x01};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                          {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE priv[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_RV rv =
        f->C_GenerateKeyPair(g_cardSession, &mech, pub, 5, priv, 4, &publicKey, &g_cardKey);
    if (rv != CKR_OK)
        std::fprintf(stderr, "C_GenerateKeyPair: 0x%lx\n", static_cast<unsigned long>(rv));
    return rv == CKR_OK;
}

bool SignOnce(Bytes& data, Bytes& signature)
{
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG length = signature.size();
    return g_ours.f->C_SignInit(g_cardSession, &mech, g_cardKey) == CKR_OK &&
           g_ours.f->C_Sign(g_cardSession, data.data(), data.size(), signature.data(), &length) ==
               CKR_OK &&
           length == 256;
}

void SignRsa2048Card(benchmark::State& state)
{
    const auto totals = reinterpret_cast<TotalsFn>(dlsym(RTLD_DEFAULT, "ZetTransmitTotals"));
    const auto record = reinterpret_cast<RecordFn>(dlsym(RTLD_DEFAULT, "ZetTransmitRecord"));
    const auto recorded = reinterpret_cast<RecordedFn>(dlsym(RTLD_DEFAULT, "ZetTransmitRecorded"));
    const auto transactions =
        reinterpret_cast<TotalsFn>(dlsym(RTLD_DEFAULT, "ZetTransactionTotals"));
    if (totals == nullptr || record == nullptr || recorded == nullptr || transactions == nullptr) {
        state.SkipWithError("the SCardTransmit shim is not loaded");
        return;
    }
    if (g_cardKey == 0) {
        state.SkipWithError("no card key: run inside the card bench");
        return;
    }
    Bytes data(32, 0x42), signature(256);
    // One signature first (what the token caches from then on), then one recorded.
    if (!SignOnce(data, signature)) {
        state.SkipWithError("C_Sign failed");
        return;
    }
    record(1);
    const bool recordedOk = SignOnce(data, signature);
    record(0);
    g_signatureApdus.clear();
    for (unsigned long i = 0; recordedOk && recorded(i) != nullptr; ++i)
        g_signatureApdus.push_back(recorded(i));
    double ns = 0, transmitNs = 0, apdus = 0, transactionNs = 0, transactionCalls = 0;
    for (auto _ : state) {
        unsigned long calls0 = 0, calls1 = 0, tcalls0 = 0, tcalls1 = 0;
        double tns0 = 0, tns1 = 0, xns0 = 0, xns1 = 0;
        totals(&calls0, &tns0);
        transactions(&tcalls0, &xns0);
        const auto t0 = Clock::now();
        const bool ok = SignOnce(data, signature);
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        totals(&calls1, &tns1);
        transactions(&tcalls1, &xns1);
        transmitNs += tns1 - tns0;
        apdus += static_cast<double>(calls1 - calls0);
        transactionNs += xns1 - xns0;
        transactionCalls += static_cast<double>(tcalls1 - tcalls0);
        if (!ok) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["ops_per_s"] = ns > 0 ? n * 1e9 / ns : 0.0;
        state.counters["sign_ms"] = ns / n / 1e6;
        state.counters["round_trips_ms"] = transmitNs / n / 1e6;
        state.counters["overhead_pct"] = transmitNs > 0 ? (ns - transmitNs) / transmitNs * 100 : 0;
        state.counters["apdus"] = apdus / n;
        state.counters["transactions_ms"] = transactionNs / n / 1e6;
        g_signNs += ns;
        g_transactionNs += transactionNs;
        g_transactions += transactionCalls;
        g_transmitNs += transmitNs;
        g_signatures += n;
        g_signApdus += apdus;
    }
}

void Summary()
{
    std::printf("\n== libZETP11 / SoftHSM2 (operations per second, same run)\n");
    for (const char* what : {"Digest_SHA256_1MiB", "Verify_RSA2048"}) {
        const Measured& ours = g_measured[std::string(what) + "/ZETP11"];
        const Measured& theirs = g_measured[std::string(what) + "/SoftHSM2"];
        std::printf("%-20s ZETP11 %10.1f ops/s  SoftHSM2 %10.1f ops/s  ratio %.3f\n", what,
                    ours.OpsPerSecond(), theirs.OpsPerSecond(),
                    theirs.OpsPerSecond() > 0 ? ours.OpsPerSecond() / theirs.OpsPerSecond() : 0.0);
    }
    if (g_signatures > 0) {
        std::printf("\n== C_SignInit + C_Sign RSA-2048 on the card (%g signatures)\n",
                    g_signatures);
        std::printf("per signature %.3f ms, card round trips %.3f ms, library overhead %.2f %%, "
                    "%.1f APDUs, %.1f ops/s\n",
                    g_signNs / g_signatures / 1e6, g_transmitNs / g_signatures / 1e6,
                    g_transmitNs > 0 ? (g_signNs - g_transmitNs) / g_transmitNs * 100 : 0.0,
                    g_signApdus / g_signatures, g_signatures * 1e9 / g_signNs);
        std::printf("besides: %.1f SCardBegin/EndTransaction calls per signature, %.3f ms (pcscd "
                    "round trips without the card); overhead over all PC/SC calls %.2f %%\n",
                    g_transactions / g_signatures, g_transactionNs / g_signatures / 1e6,
                    g_transmitNs + g_transactionNs > 0
                        ? (g_signNs - g_transmitNs - g_transactionNs) /
                              (g_transmitNs + g_transactionNs) * 100
                        : 0.0);
        std::printf("APDUs of one signature (%zu):\n", g_signatureApdus.size());
        for (const std::string& line : g_signatureApdus)
            std::printf("  %s\n", line.c_str());
    }
}

// Starts this program again with the shim preloaded, unless it is already.
void PreloadShim(char** argv)
{
    if (std::getenv(kShimActive) != nullptr)
        return;
    setenv(kShimActive, "1", 1);
    const char* before = std::getenv("LD_PRELOAD");
    std::string preload = ZET_BENCH_TRANSMIT_SHIM;
    if (before != nullptr && *before != '\0')
        preload += std::string(":") + before;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
}

} // namespace

int main(int argc, char** argv)
{
    PreloadShim(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!MakeVerifyCase()) {
        std::fprintf(stderr, "OpenSSL could not make the test signature\n");
        return 1;
    }
    CK_SLOT_ID slot = 0;
    if (Load(g_ours, ZET_BENCH_LIBZETP11) && FirstSlotWithToken(g_ours, slot) &&
        g_ours.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_ours.session) ==
            CKR_OK) {
        if (!PublicKeyObject(g_ours))
            std::fprintf(stderr, "libZETP11: no session key\n");
        if (!PrepareCardKey(slot))
            std::fprintf(stderr, "libZETP11: no card key\n");
    } else {
        std::fprintf(stderr, "libZETP11: no token (run inside the card bench)\n");
    }
    if (!PrepareSoftHsm() || !PublicKeyObject(g_softhsm))
        std::fprintf(stderr, "SoftHSM2 is not ready\n");

    for (Module* m : {&g_ours, &g_softhsm}) {
        const std::string digest = std::string("Digest_SHA256_1MiB/") + m->name;
        const std::string verify = std::string("Verify_RSA2048/") + m->name;
        benchmark::RegisterBenchmark(digest.c_str(), DigestSha256, m, digest)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(verify.c_str(), VerifyRsa2048, m, verify)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("Sign_RSA2048_Card", SignRsa2048Card)
        ->Iterations(40)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Summary();
    if (g_cardSession != 0)
        g_ours.f->C_DestroyObject(g_cardSession, g_cardKey);
    for (Module* m : {&g_ours, &g_softhsm})
        if (m->f != nullptr)
            m->f->C_Finalize(nullptr);
    return 0;
}
