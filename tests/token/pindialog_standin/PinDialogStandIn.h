#pragma once
// The stand-in PIN dialog library of the token tests: it has the dialog library's entry points
// (built without zetSetPIN as a second variant), shows nothing and answers as the test scripted.
// A test installs it as the dialog library of its own root folder and drives it through these
// functions, looked up in the loaded library.
#include "pindialog/pkcsPinDialog.h"

// What the next dialog calls answer (the script stays until it is set again).
struct ZetStandInScript {
    int status;                 // written into the record's status; -1 leaves it as it came
    int result;                 // what the entry points return (0 false, else true)
    unsigned char pin[64];      // written into pin_data (zetLogin, zetInitPIN, zetSetPIN)
    long pinLength;             // and pin_data_size
    unsigned char oldPin[64];   // written into old_pin_data (zetSetPIN)
    long oldPinLength;          // and old_pin_data_size
    unsigned char response[64]; // written into resp_data (zetLogin with pinType 2)
    long responseLength;        // and resp_data_size
};

extern "C" {
typedef void (*ZetStandInSetScriptFn)(const ZetStandInScript* script);
// Calls of the named entry point since the last reset.
typedef int (*ZetStandInCallsFn)(const char* entry);
// The status the last record came in with (what the caller preset).
typedef int (*ZetStandInStatusOnEntryFn)();
// The argument of the last zetSetPinError call (-1 before any).
typedef int (*ZetStandInLastErrorNumberFn)();
// The last record zetLogin received, as it came in (before the scripted answer was written).
typedef void (*ZetStandInLastVerifyRecordFn)(zetVerifyData* out);
// The last record zetInitPIN or zetSetPIN received, likewise.
typedef void (*ZetStandInLastInitRecordFn)(zetInitPINData* out);
// Forgets the calls and the records and sets the script to: status PB_STATUS_OK, result true, no PIN.
typedef void (*ZetStandInResetFn)();
}
