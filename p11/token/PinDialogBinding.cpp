/*
 * Loads the PIN dialog library on demand and calls its entry points by name. Each call looks its
 * symbol up through EntryPoint, which gets the shared handle from Handle. The int wrappers reduce
 * the outcome to 1 or 0, while the Run steps hand the call's outcome and the record's status to
 * Judge, which returns an accepted answer or throws.
 */
#include "token/PinDialogBinding.h"

#include <dlfcn.h>

#include "services/OSServices.h"
#include "services/ckExcept.h"

// ---- CPinDialogLibrary ----

CPinDialogLibrary::CPinDialogLibrary(Loader loader) : m_loader(loader) {}

void* CPinDialogLibrary::Handle()
{
    void* handle = m_handle.load(std::memory_order_acquire);
    if (handle != nullptr)
        return handle;
    std::lock_guard<std::mutex> hold(m_loading);
    // Another thread may have loaded the library while this one waited for the lock, so a second
    // look avoids a second load. Relaxed order is enough here because the mutex orders the two
    // threads; the release store below serves the lock-free acquire load above.
    handle = m_handle.load(std::memory_order_relaxed);
    if (handle == nullptr && m_loader != nullptr) {
        handle = m_loader();
        m_handle.store(handle, std::memory_order_release);
    }
    return handle;
}

void* CPinDialogLibrary::EntryPoint(const char* name)
{
    void* handle = Handle();
    if (handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(handle, name);
}

CPinDialogLibrary& CPinDialogLibrary::Process()
{
    // Building the static only stores the loader; the library is opened by the first Handle call.
    static CPinDialogLibrary library(&OSServices::LoadPinDialogLib);
    return library;
}

// ---- CPinDialogBinding ----

CPinDialogBinding::CPinDialogBinding(CPinDialogLibrary& library) : m_library(library) {}

int CPinDialogBinding::LoadPinDialogLib()
{
    return m_library.Handle() != nullptr ? 1 : 0;
}

template <class Record>
CPinDialogBinding::ECall CPinDialogBinding::Call(const char* name, Record& record)
{
    using Entry = bool (*)(Record&);
    void* symbol = m_library.EntryPoint(name);
    if (symbol == nullptr)
        return ECall::Unavailable;
    // The cast must match the library's real signature, since dlsym finds a symbol by name alone
    // and checks no types.
    return reinterpret_cast<Entry>(symbol)(record) ? ECall::ReturnedTrue : ECall::ReturnedFalse;
}

CPinDialogBinding::ECall CPinDialogBinding::Call(const char* name)
{
    using Entry = bool (*)();
    void* symbol = m_library.EntryPoint(name);
    if (symbol == nullptr)
        return ECall::Unavailable;
    return reinterpret_cast<Entry>(symbol)() ? ECall::ReturnedTrue : ECall::ReturnedFalse;
}

namespace {
int ResultOf(CPinDialogBinding::ECall call)
{
    return call == CPinDialogBinding::ECall::ReturnedTrue ? 1 : 0;
}
} // namespace

int CPinDialogBinding::zetLogin(zetVerifyData& record)
{
    return ResultOf(Call("zetLogin", record));
}

int CPinDialogBinding::zetLoginCleanup(zetVerifyData& record)
{
    return ResultOf(Call("zetLoginCleanup", record));
}

int CPinDialogBinding::zetInitPIN(zetInitPINData& record)
{
    return ResultOf(Call("zetInitPIN", record));
}

int CPinDialogBinding::zetInitCleanup(zetInitPINData& record)
{
    return ResultOf(Call("zetInitCleanup", record));
}

int CPinDialogBinding::zetSetPIN(zetInitPINData& record)
{
    return ResultOf(Call("zetSetPIN", record));
}

int CPinDialogBinding::zetVerifyError()
{
    return ResultOf(Call("zetVerifyError"));
}

int CPinDialogBinding::zetVerifyFailedError()
{
    return ResultOf(Call("zetVerifyFailedError"));
}

// The entry point takes an int by value, which neither Call overload can pass, so the lookup and
// the missing-symbol case are repeated here.
int CPinDialogBinding::zetSetPinError()
{
    using Entry = bool (*)(int);
    void* symbol = m_library.EntryPoint("zetSetPinError");
    if (symbol == nullptr)
        return 0;
    return reinterpret_cast<Entry>(symbol)(kGeneralPinErrorNumber) ? 1 : 0;
}

int CPinDialogBinding::zetCardVerify(zetVerifyData& record)
{
    return ResultOf(Call("zetCardVerify", record));
}

int CPinDialogBinding::zetCardInit(zetInitPINData& record)
{
    return ResultOf(Call("zetCardInit", record));
}

// ---- dialog steps ----

CPinDialogBinding::EAnswer CPinDialogBinding::Judge(ECall call, int status, bool acceptChange)
{
    if (call == ECall::Unavailable)
        throw ckeFunctionFailed();
    // Cases that break share the throw at the end: PB_STATUS_OK_CHANGE with acceptChange false
    // fails like an unknown status. Abort and removal go by the status alone, whatever the entry
    // point returned.
    switch (status) {
    case PB_STATUS_OK:
        if (call == ECall::ReturnedTrue)
            return EAnswer::Accepted;
        break;
    case PB_STATUS_OK_CHANGE:
        if (call == ECall::ReturnedTrue && acceptChange)
            return EAnswer::AcceptedChange;
        break;
    case PB_STATUS_ABORT:
        throw ckeFunctionCancelled();
    case PB_STATUS_REMOVED:
        throw ckeDeviceRemoved();
    default:
        break;
    }
    throw ckeFunctionFailed();
}

CPinDialogBinding::EAnswer CPinDialogBinding::RunLogin(zetVerifyData& record, bool acceptChange)
{
    // Without the preset, a PB_STATUS_OK left from an earlier use of the record could pass as this
    // dialog's answer.
    record.status = PB_STATUS_FAIL;
    const ECall call = Call("zetLogin", record);
    return Judge(call, record.status, acceptChange);
}

CPinDialogBinding::EAnswer CPinDialogBinding::RunInitPIN(zetInitPINData& record)
{
    record.status = PB_STATUS_FAIL;
    const ECall call = Call("zetInitPIN", record);
    return Judge(call, record.status, false);
}

CPinDialogBinding::EAnswer CPinDialogBinding::RunSetPIN(zetInitPINData& record, bool acceptChange)
{
    record.status = PB_STATUS_FAIL;
    const ECall call = Call("zetSetPIN", record);
    return Judge(call, record.status, acceptChange);
}
