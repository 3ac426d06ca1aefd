// C_Control2: the administrator-card exchange on a named reader, without a slot, a session or
// C_Initialize. Command 5 opens a reader connection, begins a card transaction, reads the card's
// challenge and keeps connection and transaction for the next command, so that no other process
// reaches the card while the administrator card computes the response; every other command ends
// by releasing that connection.
//
// One process-wide mutex lets one call at a time touch the kept connection: a second thread's
// command waits instead of releasing the connection under the first.
//
// Command 9 leaves the SO's rights on the card for the PIN step that follows through the token
// calls. Before its transaction ends it marks "SO authentication pending" in the reader's shared
// block, so that the reader's token (of any process) clears the rights at the end of its next
// transaction; this process stays attached to the block while the mark is set, so that the mark
// outlives the call even where no slot of the reader exists. Commands 0x10 and 0x11 clear the
// rights and withdraw the mark.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>

#include "NIMBAToken/NIMBAAdminCard.h"
#include "api/CallFrame.h"
#include "api/SharedMemory.h"
#include "api/VendorCalls.h"
#include "pindialog/zetControlCodes.h"
#include "services/ZetExport.h"
#include "services/ckExcept.h"

namespace {

std::mutex g_control2Mutex;
void* g_keptTalker = nullptr; // the connection kept by a successful command 5
pid_t g_keptBy = 0;           // the process that made it

std::unique_ptr<CSharedMemory> g_pendingBlock; // attached while this process set the mark

constexpr unsigned int kMaxTransmit = 600;
constexpr CK_ULONG kMaxChallenge = 128;

// A trace line, only while the logger exists; C_Finalize cannot delete it meanwhile.
void Trace(const std::string& text)
{
    try {
        CSharedLocker hold(g_finalizeLock);
        ZetApi::Trace(text.c_str());
    } catch (...) {
    }
}

const char* NameOf(unsigned long command)
{
    switch (command) {
    case CONTROL_GET_CHALLENGE:
        return "CONTROL_GET_CHALLENGE";
    case CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN:
        return "CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN";
    case CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN:
        return "CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN";
    case CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN:
        return "CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN";
    case CONTROL_EXTERNAL_AUTHENTICATE:
        return "CONTROL_EXTERNAL_AUTHENTICATE";
    case CONTROL_CLEAR_EXTERNAL_AUTHENTICATE:
        return "CONTROL_CLEAR_EXTERNAL_AUTHENTICATE";
    case CONTROL_END_TRANSACTION:
        return "CONTROL_END_TRANSACTION";
    default:
        return nullptr;
    }
}

void Check(CK_RV rv)
{
    if (rv != CKR_OK)
        throw ckExcept(rv, "ckExcept");
}

// Ends the kept connection's transaction and closes it, results ignored.
void DropKeptTalker() noexcept
{
    if (g_keptTalker == nullptr)
        return;
    Control2EndTransaction(g_keptTalker);
    Control2DestroyTalker(g_keptTalker);
    g_keptTalker = nullptr;
}

// Begins the transaction, reopening the reader once when the first attempt fails.
void BeginTransaction()
{
    if (Control2BeginTransaction(g_keptTalker) == CKR_OK)
        return;
    Control2Reopen(g_keptTalker);
    if (Control2BeginTransaction(g_keptTalker) != CKR_OK)
        throw ckeDeviceError();
}

void EndTransaction()
{
    if (Control2EndTransaction(g_keptTalker) != CKR_OK)
        throw ckeDeviceError();
}

// Sets or withdraws the reader's "SO authentication pending" mark, inside the card transaction
// (not under the block's lock: a process that holds it may be waiting for this transaction).
void MarkSOAuthenticationPending(const char* readerName, bool pending)
{
    std::unique_ptr<CSharedMemory> block = std::move(g_pendingBlock);
    if (block == nullptr)
        block.reset(new CSharedMemory(readerName, sizeof(ReaderBlock), 1));
    block->SetSOAuthenticationPending(pending);
    if (pending)
        g_pendingBlock = std::move(block);
}

void RequireData(const unsigned char* data, CK_ULONG length)
{
    if (data == nullptr || length == 0)
        throw ckeArgumentsBad();
}

// The work of one command on the kept connection; true when the connection is to be kept.
bool RunCommand(const char* readerName, unsigned long command, unsigned char* data,
                CK_ULONG* length)
{
    void* talker = g_keptTalker;
    try {
        switch (command) {
        case CONTROL_GET_CHALLENGE:
            BeginTransaction();
            if (data == nullptr || *length == 0 || *length > kMaxChallenge)
                throw ckeArgumentsBad();
            Check(Control2GetChallenge(talker, data, length));
            return true;
        case CONTROL_EXTERNAL_AUTHENTICATE_AND_UNBLOCK_USER_PIN:
            RequireData(data, *length);
            Check(Control2ExtAuthAndUnblockUserPIN(talker, data, length));
            EndTransaction();
            return false;
        case CONTROL_EXTERNAL_AUTHENTICATE_AND_CHANGE_CHAL_RESP_SO_PIN:
            RequireData(data, *length);
            Check(Control2ExtAuthAndChangeChalResSOPIN(talker, readerName, data, length));
            EndTransaction();
            return false;
        case CONTROL_EXTERNAL_AUTHENTICATE_AND_INIT_USER_PIN:
            RequireData(data, *length);
            Check(Control2ExtAuthAndInitUserPIN(talker, readerName, data, length));
            EndTransaction();
            return false;
        case CONTROL_EXTERNAL_AUTHENTICATE:
            RequireData(data, *length);
            Check(Control2ExtAuth(talker, data, length));
            try {
                MarkSOAuthenticationPending(readerName, true);
            } catch (...) {
                // Rights nobody would clear are not left on the card.
                Control2ClearExtAuth(talker, nullptr, length);
                throw ckeGeneralError();
            }
            EndTransaction();
            return false;
        case CONTROL_CLEAR_EXTERNAL_AUTHENTICATE:
            BeginTransaction();
            if (data != nullptr || *length != 0)
                throw ckeArgumentsBad();
            Check(Control2ClearExtAuth(talker, nullptr, length));
            MarkSOAuthenticationPending(readerName, false);
            EndTransaction();
            return false;
        case CONTROL_END_TRANSACTION:
            // The exchange is over: whatever the administrator's response granted goes with it.
            if (Control2ClearExtAuth(talker, nullptr, length) == CKR_OK)
                MarkSOAuthenticationPending(readerName, false);
            EndTransaction();
            return false;
        default:
            throw ckeFunctionNotSupported();
        }
    } catch (...) {
        if (command != CONTROL_END_TRANSACTION)
            Control2EndTransaction(talker);
        throw;
    }
}

} // namespace

ZET_EXPORT CK_RV C_Control2(const char* readerName, CK_ULONG command, CK_BYTE_PTR data,
                            CK_ULONG_PTR length)
{
    std::lock_guard<std::mutex> hold(g_control2Mutex);
    // A child of the process that keeps a connection shares that connection's PC/SC channel:
    // closing it here would end the parent's exchange. The child starts without one.
    if (g_keptTalker != nullptr && g_keptBy != getpid())
        g_keptTalker = nullptr;
    Trace("\n==> C_Control2 - Start");
    bool keep = false;
    try {
        if (readerName == nullptr || length == nullptr)
            throw ckeArgumentsBad();
        const bool opens =
            command == CONTROL_GET_CHALLENGE || command == CONTROL_CLEAR_EXTERNAL_AUTHENTICATE;
        if (!opens && g_keptTalker == nullptr)
            throw ckeFunctionFailed();
        if (opens) {
            // No connection of this process keeps its transaction open past this point.
            DropKeptTalker();
            g_keptBy = getpid();
            Check(Control2CreateTalker(&g_keptTalker, readerName, kMaxTransmit));
        }
        if (const char* name = NameOf(command))
            Trace(std::string("C_Control2 - ") + name);
        keep = RunCommand(readerName, command, data, length);
        if (!keep) {
            void* talker = g_keptTalker;
            g_keptTalker = nullptr;
            if (Control2DestroyTalker(talker) != CKR_OK)
                throw ckeGeneralError();
        }
        Trace("<== C_Control2 - End\n");
        return CKR_OK;
    } catch (const ckeOK&) {
        DropKeptTalker();
        Trace("<== C_Control2 - End\n");
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        DropKeptTalker();
        Trace("<== C_Control2 - End (std::bad_alloc)\n");
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        DropKeptTalker();
        std::ostringstream line;
        line << "<== C_Control2 - End (code = " << std::hex << e.code << ")\n";
        Trace(line.str());
        return e.code;
    } catch (...) {
        DropKeptTalker();
        Trace("<== C_Control2 - End (catch(...))\n");
        return CKR_GENERAL_ERROR;
    }
}
