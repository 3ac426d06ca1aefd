#pragma once
// What the module benchmarks share: a PKCS#11 module loaded with dlopen and reached through
// C_GetFunctionList, SoftHSM2 with a token of its own in a private folder of the run, and the
// timing shim over pcsc-lite (transmit_shim.cpp), preloaded by starting the program again with
// LD_PRELOAD set. Nothing here asserts on time.
#include <string>
#include <vector>

#include "services/zetPkcs11.h"

namespace ZetBench {

extern const char kSoftHsm[];

struct Module {
    const char* name;
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE publicKey = 0;
};

// dlopen, C_GetFunctionList and C_Initialize(NULL); the reason on stderr when one fails.
bool Load(Module& m, const char* path);
bool FirstSlotWithToken(Module& m, CK_SLOT_ID& slot);

// A private SoftHSM2 folder of this run with one initialised token (SOFTHSM2_CONF names it for
// this process and the processes it starts); SoftHSM2 loaded into m with a read-write session
// on that token.
bool PrepareSoftHsm(Module& m);
// Removes the folder PrepareSoftHsm made (after SoftHSM2's C_Finalize).
void RemoveSoftHsmFolder();

// Starts this program again with the shim preloaded, unless it is already. The LD_PRELOAD the
// program had before is kept for the processes it starts itself (ProgramPreload).
void PreloadShim(char** argv, const char* shimPath);
// The LD_PRELOAD of the program before the shim was added ("" for none).
std::string ProgramPreload();

// The PC/SC calls the shim counted since the process started, and their summed wall time.
struct PcscTotals {
    unsigned long transmits = 0, transactions = 0, statuses = 0;
    double transmitNs = 0, transactionNs = 0, statusNs = 0;

    PcscTotals operator-(const PcscTotals& earlier) const;
    PcscTotals& operator+=(const PcscTotals& more);
};

class Shim {
public:
    Shim(); // looks the shim's functions up in this process
    bool Loaded() const;
    PcscTotals Totals() const;
    // Recording of the commands' headers on (the list emptied) or off.
    void Record(bool on) const;
    std::vector<std::string> Recorded() const;

private:
    void (*m_transmits)(unsigned long*, double*);
    void (*m_transactions)(unsigned long*, double*);
    void (*m_statuses)(unsigned long*, double*);
    void (*m_record)(int);
    const char* (*m_recorded)(unsigned long);
};

} // namespace ZetBench
