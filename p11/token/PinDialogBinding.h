#pragma once
// The binding of the token engine to the PIN dialog library. The token library does not link the
// dialog library: it loads it on first need and looks each dialog entry point up by name when it
// is called, so that it works, without dialogs, where no dialog library is installed.
//
// A dialog step that cannot run (no library, no such entry point) is a failed step, never an
// accepted one: Run* preset a non-accepted status before the call and raise ckeFunctionFailed
// when the dialog could not be called at all, whatever the record holds.
#include "pindialog/pkcsPinDialog.h"

#include <atomic>
#include <mutex>

// The PIN dialog library of a process: loaded once, on first need, and never closed.
class CPinDialogLibrary {
public:
    using Loader = void* (*)();

    explicit CPinDialogLibrary(Loader loader);
    CPinDialogLibrary(const CPinDialogLibrary&) = delete;
    CPinDialogLibrary& operator=(const CPinDialogLibrary&) = delete;

    // The library handle, loaded now when it is not yet; null when it cannot be loaded (a failed
    // load is not remembered, so the next call tries again).
    void* Handle();

    // The entry point of that name in the dialog library, or null when the library or the entry
    // point is missing. The lookup is made in the library's own handle, never in the global
    // symbol scope, where the token library's own symbols could answer.
    void* EntryPoint(const char* name);

    // The one dialog library of the process (OSServices::LoadPinDialogLib), shared by the token
    // engine and the front end's own dialog calls so that the file is opened once.
    static CPinDialogLibrary& Process();

private:
    Loader m_loader;
    std::mutex m_loading;
    std::atomic<void*> m_handle{nullptr};
};

// The dialog wrappers a token uses (CBaseToken owns one; InitializeDialog, the logins, SetPIN and
// the PIN initialisation call through it).
class CPinDialogBinding {
public:
    explicit CPinDialogBinding(CPinDialogLibrary& library = CPinDialogLibrary::Process());
    CPinDialogBinding(const CPinDialogBinding&) = delete;
    CPinDialogBinding& operator=(const CPinDialogBinding&) = delete;

    // 1 when the dialog library is loaded (now or before), 0 when it cannot be loaded.
    int LoadPinDialogLib();

    // The wrappers, one per dialog entry point of the same name: the entry point's result (1 for
    // true), or 0 when the library or the entry point is missing, the record then untouched. The
    // entry point is looked up again on every call. They throw nothing.
    int zetLogin(zetVerifyData& record);
    int zetLoginCleanup(zetVerifyData& record);
    int zetInitPIN(zetInitPINData& record);
    int zetInitCleanup(zetInitPINData& record);
    int zetSetPIN(zetInitPINData& record);
    int zetVerifyError();
    int zetVerifyFailedError();
    // Shows the dialog library's general failure text (the callers have no error number; the
    // number passed is never the PIN-synchronisation code).
    int zetSetPinError();
    // The dialog library of this system has neither entry point: these answer 0 there.
    int zetCardVerify(zetVerifyData& record);
    int zetCardInit(zetInitPINData& record);

    // The error number zetSetPinError passes: CKR_FUNCTION_FAILED, not the synchronisation code.
    static constexpr int kGeneralPinErrorNumber = 0x06;
    // The dialog library's code of a failed synchronised PIN change.
    static constexpr int kPinSynchronisationErrorNumber = static_cast<int>(0x80000016u);

    // What a dialog that ran answered.
    enum class EAnswer {
        Accepted,       // PB_STATUS_OK: the answer fields are filled
        AcceptedChange, // PB_STATUS_OK_CHANGE, where the caller takes it: PIN typed, change asked
    };

    // How a dialog call came back.
    enum class ECall {
        Unavailable,   // no library or no entry point: nothing was shown
        ReturnedFalse, // the entry point answered false
        ReturnedTrue,  // the entry point answered true
    };

    // The dialog steps: status preset to PB_STATUS_FAIL, the dialog called, the answer judged
    // (Judge). acceptChange: whether PB_STATUS_OK_CHANGE counts as accepted for this caller.
    EAnswer RunLogin(zetVerifyData& record, bool acceptChange);
    EAnswer RunInitPIN(zetInitPINData& record);
    EAnswer RunSetPIN(zetInitPINData& record, bool acceptChange);

    // The judgement of a dialog answer: a dialog that could not be called, or any status not
    // accepted, raises: PB_STATUS_ABORT ckeFunctionCancelled, PB_STATUS_REMOVED ckeDeviceRemoved,
    // anything else (no dialog, an unknown status, an accepted status under a false answer of
    // the entry point, PB_STATUS_OK_CHANGE where it is not taken) ckeFunctionFailed.
    static EAnswer Judge(ECall call, int status, bool acceptChange);

private:
    template <class Record>
    ECall Call(const char* name, Record& record);
    ECall Call(const char* name);

    CPinDialogLibrary& m_library;
};
