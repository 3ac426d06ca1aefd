// The stand-in PIN dialog library (see PinDialogStandIn.h).
#include "PinDialogStandIn.h"

#include <cstring>
#include <map>
#include <string>

// C linkage keeps the plain names a test looks up in the loaded library, and default visibility
// keeps them exported even if the build hides symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
ZetStandInScript g_script = {PB_STATUS_OK, 1, {}, 0, {}, 0, {}, 0};
// Keyed by string contents, so a test's own copy of a name finds the count.
std::map<std::string, int> g_calls;
int g_statusOnEntry = -1;
int g_lastErrorNumber = -1;
// The last records as the entry points received them (before the scripted answer).
zetVerifyData g_lastVerify;
zetInitPINData g_lastInit;

void Keep(const zetVerifyData& record)
{
    g_lastVerify = record;
}
// Shared by zetInitPIN and zetSetPIN, so the later of the two calls overwrites the record of the
// earlier.
void Keep(const zetInitPINData& record)
{
    g_lastInit = record;
}

// Notes the call, then answers it. The status and the record are saved before the script's status
// goes in; in the other order a test would read back its own script.
template <class Record>
bool Answer(const char* entry, Record& record)
{
    ++g_calls[entry];
    g_statusOnEntry = record.status;
    Keep(record);
    // With status -1 a record that came in with 5 leaves with 5; 0 or more replaces it.
    if (g_script.status >= 0)
        record.status = g_script.status;
    return g_script.result != 0;
}

template <class Record>
void WritePin(Record& record)
{
    // Fills the whole field, not just pinLength bytes, so pin_data must not be larger than the
    // script's array.
    std::memcpy(record.pin_data, g_script.pin, sizeof record.pin_data);
    record.pin_data_size = g_script.pinLength;
}

// For the cleanup calls: no record is kept, so the one from the dialog call before stays readable.
bool Count(const char* entry)
{
    ++g_calls[entry];
    return g_script.result != 0;
}
} // namespace

STANDIN_EXPORT void ZetStandInSetScript(const ZetStandInScript* script)
{
    if (script != nullptr)
        g_script = *script;
}

STANDIN_EXPORT int ZetStandInCalls(const char* entry)
{
    // find, unlike operator[], adds no entry for a name that was never called.
    auto it = g_calls.find(entry != nullptr ? entry : "");
    return it != g_calls.end() ? it->second : 0;
}

STANDIN_EXPORT int ZetStandInStatusOnEntry()
{
    return g_statusOnEntry;
}

STANDIN_EXPORT int ZetStandInLastErrorNumber()
{
    return g_lastErrorNumber;
}

STANDIN_EXPORT void ZetStandInLastVerifyRecord(zetVerifyData* out)
{
    if (out != nullptr)
        *out = g_lastVerify;
}

STANDIN_EXPORT void ZetStandInLastInitRecord(zetInitPINData* out)
{
    if (out != nullptr)
        *out = g_lastInit;
}

STANDIN_EXPORT void ZetStandInReset()
{
    // The same values as the initial ones, so a reset library behaves like a freshly loaded one.
    g_script = ZetStandInScript{PB_STATUS_OK, 1, {}, 0, {}, 0, {}, 0};
    g_calls.clear();
    g_statusOnEntry = -1;
    g_lastErrorNumber = -1;
    std::memset(&g_lastVerify, 0, sizeof g_lastVerify);
    std::memset(&g_lastInit, 0, sizeof g_lastInit);
}

// ---- the dialog entry points ----

STANDIN_EXPORT bool zetLogin(zetVerifyData& record)
{
    // Must come before the writes below, or the kept record would hold the scripted answer.
    const bool result = Answer("zetLogin", record);
    // Type 2 gets the response only; its pin_data stays as the caller left it.
    if (record.pinType == 2) {
        std::memcpy(record.resp_data, g_script.response, sizeof record.resp_data);
        record.resp_data_size = g_script.responseLength;
    } else {
        WritePin(record);
    }
    return result;
}

STANDIN_EXPORT bool zetLoginCleanup(const zetVerifyData&)
{
    return Count("zetLoginCleanup");
}

STANDIN_EXPORT bool zetInitPIN(zetInitPINData& record)
{
    const bool result = Answer("zetInitPIN", record);
    // Written even when the scripted result is false.
    WritePin(record);
    return result;
}

STANDIN_EXPORT bool zetInitCleanup(const zetInitPINData&)
{
    return Count("zetInitCleanup");
}

#ifndef ZET_STANDIN_WITHOUT_SETPIN
STANDIN_EXPORT bool zetSetPIN(zetInitPINData& record)
{
    const bool result = Answer("zetSetPIN", record);
    WritePin(record);
    std::memcpy(record.old_pin_data, g_script.oldPin, sizeof record.old_pin_data);
    record.old_pin_data_size = g_script.oldPinLength;
    return result;
}
#endif

STANDIN_EXPORT bool zetVerifyError()
{
    // Counted, but the script's result has no say here: the error calls return false.
    ++g_calls["zetVerifyError"];
    return false;
}

STANDIN_EXPORT bool zetVerifyFailedError()
{
    ++g_calls["zetVerifyFailedError"];
    return false;
}

STANDIN_EXPORT bool zetSetPinError(int errorNumber)
{
    ++g_calls["zetSetPinError"];
    g_lastErrorNumber = errorNumber;
    return false;
}
