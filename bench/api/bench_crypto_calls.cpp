// The crypto calls of libZETP11 against SoftHSM2 in the same run, and a signature on the card,
// run inside the card bench (pcscd, vpcd and the simulated token card):
//   Digest_SHA256_1MiB/<module>  C_DigestInit + C_Digest of 1 MiB;
//   Verify_RSA2048/<module>      C_VerifyInit + C_Verify (CKM_SHA256_RSA_PKCS, 256 bytes) with
//                                the public key as a session object, the signature OpenSSL's;
//   Sign_RSA2048_Card            C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS, user logged in) with
//                                an RSA-2048 key generated on the card, against the wall time of
//                                the card round trips it needs, measured by a timing shim over
//                                pcsc-lite (transmit_shim.cpp, preloaded: the program starts
//                                itself again with LD_PRELOAD set), which also times the
//                                transaction calls and the card-state checks (SCardStatus).
// Both modules are loaded with dlopen and used through C_GetFunctionList. SoftHSM2's token lives
// in a private folder of this run (SOFTHSM2_CONF). The figures (operations per second, the ratio,
// the overhead over the round trips, the APDUs of one signature) are printed after the run;
// nothing is asserted on time.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchModules.h"
#include "services/zetPkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using ZetBench::Module;

// The handles start at 0, which PKCS#11 reserves as invalid; the benchmarks read a session or key
// of 0 as "not ready" and skip.
Module g_ours{"ZETP11"};
Module g_softhsm{"SoftHSM2"};

// Wall time and iterations per benchmark name, for the summary.
struct Measured {
    // Both fields are sums over every run of the benchmark function, because the library may call
    // it several times with growing iteration counts before it settles.
    double ns = 0;
    double iterations = 0;
    // For example, 50 iterations in 25,000,000 ns give 50 * 1e9 / 25e6 = 2000 per second. A
    // benchmark that never ran gives 0 instead of a division by zero.
    double OpsPerSecond() const { return ns > 0 ? iterations * 1e9 / ns : 0; }
};
std::map<std::string, Measured> g_measured;

// Returns the number as big-endian bytes without leading zeros, the form PKCS#11 expects for
// CKA_MODULUS and CKA_PUBLIC_EXPONENT. A 2048-bit modulus gives 256 bytes, the exponent 65537
// gives the three bytes 01 00 01.
Bytes Number(EVP_PKEY* key, const char* name)
{
    // Starting from null makes OpenSSL allocate the number, so it belongs to this function and is
    // freed below.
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
// Filled once by MakeVerifyCase and then shared, so both modules verify the same signature with
// the same key.
VerifyCase g_verify;

bool MakeVerifyCase()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr)
        return false;
    g_verify.modulus = Number(key, OSSL_PKEY_PARAM_RSA_N);
    g_verify.exponent = Number(key, OSSL_PKEY_PARAM_RSA_E);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Room for the signature at first; EVP_DigestSign replaces it with the real size, 256 bytes
    // for this key. The second resize matters because C_Verify is given the vector's size as the
    // signature length.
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

// Needs an open session in m and a filled g_verify. The key goes in as a public session object, so
// neither a login nor a read-write session is needed, and it disappears with the session.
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

// Adds this run to the totals Summary reads, while the ops_per_s counter covers this run alone.
void Note(benchmark::State& state, const std::string& name, double ns)
{
    Measured& m = g_measured[name];
    m.ns += ns;
    m.iterations += static_cast<double>(state.iterations());
    state.counters["ops_per_s"] = ns > 0 ? static_cast<double>(state.iterations()) * 1e9 / ns : 0.0;
}

// The name is the key into g_measured and has to match the one Summary builds from the benchmark
// and module names.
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
        // C_Digest overwrites the length with the bytes it wrote, so the room of 32 bytes is
        // stated anew on each pass.
        CK_ULONG length = digest.size();
        // C_DigestInit belongs to every pass because a successful C_Digest ends the operation. Its
        // cost is therefore part of the figure.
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
    // The key can only exist after the session was opened, so this one check covers both.
    if (m->publicKey == 0) {
        state.SkipWithError("module not ready");
        return;
    }
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    double ns = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // A signature the module rejects also returns something other than CKR_OK, so a wrong
        // verification stops the benchmark instead of being timed as a success.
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

CK_SESSION_HANDLE g_cardSession = 0;
// Stays 0 until PrepareCardKey has generated the pair; SignRsa2048Card skips in that case.
CK_OBJECT_HANDLE g_cardKey = 0;
// The exchanges of one recorded signature, kept for Summary to print after the benchmark library's
// own report.
std::vector<std::string> g_signatureApdus;
double g_signNs = 0, g_signatures = 0;
ZetBench::PcscTotals g_signPcsc; // the PC/SC calls of every measured signature

// The user logs in on the card's token and the card generates an RSA-2048 key pair.
bool PrepareCardKey(CK_SLOT_ID slot)
{
    // This session is separate from g_ours.session, which is read-only; creating token objects
    // needs a read-write one. The login comes first because the private key is a private object.
    CK_FUNCTION_LIST_PTR f = g_ours.f;
    unsigned char pin[] = "1234";
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                         &g_cardSession) != CKR_OK ||
        f->C_Login(g_cardSession, CKU_USER, pin, 4) != CKR_OK)
        return false;
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    // Big-endian 65537: 1 * 65536 + 0 * 256 + 1.
    unsigned char exponent[] = {0x01, 0x00, 0x01};
    // Both halves carry the same CKA_ID, the usual PKCS#11 way to tie a private key to its public
    // key.
    unsigned char id[] = {0xBE, 0x01};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                          {CKA_ID, id, sizeof id}};
    // CKA_TOKEN is true in both templates, so the pair is stored on the token and outlives the
    // session; main destroys the private key by its handle at the end.
    CK_ATTRIBUTE priv[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_OBJECT_HANDLE publicKey = 0;
    const CK_RV rv =
        f->C_GenerateKeyPair(g_cardSession, &mech, pub, 5, priv, 4, &publicKey, &g_cardKey);
    if (rv != CKR_OK)
        std::fprintf(stderr, "C_GenerateKeyPair: 0x%lx\n", static_cast<unsigned long>(rv));
    return rv == CKR_OK;
}

// One full signature, used for warming up, recording and timing alike so that all three do the
// same work. The mechanism hashes the data itself, so the caller passes the plain message. The
// signature buffer must hold 256 bytes, as an RSA-2048 signature is 2048 / 8 bytes long; another
// length counts as failure.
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
    const ZetBench::Shim shim;
    // Checked first because the round-trip figures come from the shim; without it they would all
    // be zero.
    if (!shim.Loaded()) {
        state.SkipWithError("the PC/SC shim is not loaded");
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
    // Switching recording on empties the list, so the warm-up signature leaves nothing in it. It
    // is off again before the timed loop, which keeps recording out of the measured time.
    shim.Record(true);
    const bool recordedOk = SignOnce(data, signature);
    shim.Record(false);
    g_signatureApdus.clear();
    if (recordedOk)
        g_signatureApdus = shim.Recorded();
    double ns = 0;
    ZetBench::PcscTotals pcsc;
    for (auto _ : state) {
        // Both readings of the totals lie outside the timed span, so the cost of fetching them is
        // not charged to the signature. Their difference leaves out the calls of the warm-up and
        // the recorded signature.
        const ZetBench::PcscTotals before = shim.Totals();
        const auto t0 = Clock::now();
        const bool ok = SignOnce(data, signature);
        ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        pcsc += shim.Totals() - before;
        if (!ok) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["ops_per_s"] = ns > 0 ? n * 1e9 / ns : 0.0;
        state.counters["sign_ms"] = ns / n / 1e6;
        state.counters["round_trips_ms"] = pcsc.transmitNs / n / 1e6;
        // Time beyond the card round trips as a share of them: 110 ms of signing with 100 ms of
        // round trips gives 10 %. The transaction and status calls are still inside this overhead;
        // Summary splits them off.
        state.counters["overhead_pct"] =
            pcsc.transmitNs > 0 ? (ns - pcsc.transmitNs) / pcsc.transmitNs * 100 : 0;
        state.counters["apdus"] = static_cast<double>(pcsc.transmits) / n;
        state.counters["transactions_ms"] = pcsc.transactionNs / n / 1e6;
        state.counters["status_ms"] = pcsc.statusNs / n / 1e6;
        // Added rather than assigned, so repeated runs of the benchmark give an average over all
        // their signatures.
        g_signNs += ns;
        g_signatures += n;
        g_signPcsc += pcsc;
    }
}

void Summary()
{
    std::printf("\n== libZETP11 / SoftHSM2 (operations per second, same run)\n");
    for (const char* what : {"Digest_SHA256_1MiB", "Verify_RSA2048"}) {
        // A benchmark left out by a filter gets a zeroed entry from operator[], and its line shows
        // 0.0 ops/s and a ratio of 0 or, if only SoftHSM2 is absent, also 0.
        const Measured& ours = g_measured[std::string(what) + "/ZETP11"];
        const Measured& theirs = g_measured[std::string(what) + "/SoftHSM2"];
        std::printf("%-20s ZETP11 %10.1f ops/s  SoftHSM2 %10.1f ops/s  ratio %.3f\n", what,
                    ours.OpsPerSecond(), theirs.OpsPerSecond(),
                    theirs.OpsPerSecond() > 0 ? ours.OpsPerSecond() / theirs.OpsPerSecond() : 0.0);
    }
    if (g_signatures > 0) {
        const ZetBench::PcscTotals& p = g_signPcsc;
        const double n = g_signatures;
        // The overhead is printed against three growing bases. With 120 ms per signature, 100 ms
        // of transmits, 5 ms of transactions and 3 ms of status calls, it is 20 / 100 = 20 %, then
        // 15 / 105 = 14.29 %, and last 12 / 108 = 11.11 %, where 12 ms is the library's own time.
        const double pcscNs = p.transmitNs + p.transactionNs;
        std::printf("\n== C_SignInit + C_Sign RSA-2048 on the card (%g signatures)\n", n);
        std::printf("per signature %.3f ms, card round trips %.3f ms, library overhead %.2f %%, "
                    "%.1f APDUs, %.1f ops/s\n",
                    g_signNs / n / 1e6, p.transmitNs / n / 1e6,
                    p.transmitNs > 0 ? (g_signNs - p.transmitNs) / p.transmitNs * 100 : 0.0,
                    static_cast<double>(p.transmits) / n, n * 1e9 / g_signNs);
        std::printf("besides: %.1f SCardBegin/EndTransaction calls per signature, %.3f ms (pcscd "
                    "round trips without the card); overhead over all PC/SC calls %.2f %%\n",
                    static_cast<double>(p.transactions) / n, p.transactionNs / n / 1e6,
                    pcscNs > 0 ? (g_signNs - pcscNs) / pcscNs * 100 : 0.0);
        std::printf("and %.1f SCardStatus calls per signature (the card-state check after each "
                    "transaction begins), %.3f ms; the library's own time beyond every PC/SC "
                    "call %.3f ms, %.2f %% over them\n",
                    static_cast<double>(p.statuses) / n, p.statusNs / n / 1e6,
                    (g_signNs - pcscNs - p.statusNs) / n / 1e6,
                    pcscNs + p.statusNs > 0
                        ? (g_signNs - pcscNs - p.statusNs) / (pcscNs + p.statusNs) * 100
                        : 0.0);
        std::printf("APDUs of one signature (%zu):\n", g_signatureApdus.size());
        for (const std::string& line : g_signatureApdus)
            std::printf("  %s\n", line.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before anything else: the restart discards all work done so far, and
    // benchmark::Initialize removes the flags it knows from argv, so the restarted program would
    // not see them.
    ZetBench::PreloadShim(argv, ZET_BENCH_TRANSMIT_SHIM);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Runs before the modules are set up, since PublicKeyObject takes the modulus and exponent
    // from g_verify.
    if (!MakeVerifyCase()) {
        std::fprintf(stderr, "OpenSSL could not make the test signature\n");
        return 1;
    }
    CK_SLOT_ID slot = 0;
    // The order matters: the slot comes from the loaded module and the session from that slot. The
    // first failure ends the chain, and the benchmarks depending on it report themselves as
    // skipped instead of ending the program.
    if (ZetBench::Load(g_ours, ZET_BENCH_LIBZETP11) && ZetBench::FirstSlotWithToken(g_ours, slot) &&
        g_ours.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &g_ours.session) ==
            CKR_OK) {
        if (!PublicKeyObject(g_ours))
            std::fprintf(stderr, "libZETP11: no session key\n");
        // Runs even when the session key failed, so the card signature can still be measured
        // without the verify benchmark.
        if (!PrepareCardKey(slot))
            std::fprintf(stderr, "libZETP11: no card key\n");
    } else {
        std::fprintf(stderr, "libZETP11: no token (run inside the card bench)\n");
    }
    if (!ZetBench::PrepareSoftHsm(g_softhsm) || !PublicKeyObject(g_softhsm))
        std::fprintf(stderr, "SoftHSM2 is not ready\n");

    // Registered for both modules whether they are ready or not, so a module that failed shows up
    // in the report as an error. The pointers refer to globals and stay valid during the later
    // run.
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
    // The iteration count is fixed, so the library does not call the function again and again to
    // find one, and the warm-up and recorded signatures are not repeated for each trial.
    benchmark::RegisterBenchmark("Sign_RSA2048_Card", SignRsa2048Card)
        ->Iterations(40)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Summary();
    // Must precede C_Finalize, which closes the session needed for the call.
    if (g_cardSession != 0)
        g_ours.f->C_DestroyObject(g_cardSession, g_cardKey);
    for (Module* m : {&g_ours, &g_softhsm})
        if (m->f != nullptr)
            m->f->C_Finalize(nullptr);
    // Comes last because SoftHSM2 keeps its token files in this folder until it is finalised.
    ZetBench::RemoveSoftHsmFolder();
    return 0;
}
