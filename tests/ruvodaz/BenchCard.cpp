/*
 * Prepares a bench run and drives the token library and the simulated cards for it.
 * InstallLibraries has to succeed before the library is first used, because Library opens it once
 * and keeps the outcome, even a failed one, for the rest of the process. Clients, Symbol and
 * LibraryFinalised all go through that one handle, so they share the library's initialised state.
 * Cards are moved by signals to simulator processes, whose ids come from the environment.
 */
#include "BenchCard.h"

#include "ZOLV/ZOLVLoadPkcsLibLinux.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// The copy is written beside the target and renamed over it, so the target path never shows a
// half-written library. An unreadable or empty source fails here, since inserting an empty buffer
// sets failbit on the output.
bool CopyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    const std::string part = to + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out)
            return false;
    }
    // The inner block has closed the stream by now, so buffered bytes are written out before the
    // rename.
    return chmod(part.c_str(), 0755) == 0 && rename(part.c_str(), to.c_str()) == 0;
}

void* Library()
{
    // RTLD_NODELETE keeps the code mapped even if another user of the library calls dlclose, so
    // function pointers taken from it stay valid.
    static void* handle =
        dlopen(ZOLVLoad::DefaultLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return handle;
}

CK_FUNCTION_LIST* Functions()
{
    void* handle = Library();
    if (handle == nullptr)
        return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    if (get == nullptr || get(&list) != CKR_OK)
        return nullptr;
    return list;
}

std::string Trimmed(const unsigned char* text, size_t size)
{
    std::string s(reinterpret_cast<const char*>(text), size);
    // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Gives 0 when the variable is unset or not a number. Callers must test for that, because kill
// with pid 0 signals the whole process group.
pid_t CardPid(int card)
{
    const char* pid = std::getenv(card == 0 ? "ZET_BENCH_SIM0_PID" : "ZET_BENCH_SIM1_PID");
    return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

} // namespace

bool PrivateFolder(const std::string& folder)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == folder)
            return true;
    }
    return false;
}

int InstallLibraries(std::string* why)
{
    const std::string tool = ZOLVLoad::DefaultLibraryPath();
    const std::string dialogs =
        std::string(ZET_TEST_PATH_ROOT) + "/usr/local/lib/libZetPinDialog.so";
    if (std::getenv("ZET_BENCH_DIR") == nullptr) {
        *why = "not on the bench";
        return 77;
    }
    // Both folders are checked before either copy, so a failed check leaves both untouched.
    for (const std::string& folder : {FolderOf(tool), FolderOf(dialogs)}) {
        if (!PrivateFolder(folder)) {
            *why = folder + " is not a folder of this bench";
            return 1;
        }
    }
    if (!CopyFile(ZET_TEST_LIBZETP11, tool) || !CopyFile(ZET_TEST_PINDIALOG, dialogs)) {
        *why = "cannot copy the libraries";
        return 1;
    }
    return 0;
}

Client::Client() : m_list(Functions())
{
    if (m_list != nullptr)
        m_init = m_list->C_Initialize(nullptr);
}

// Finalises only what this client initialised: if C_Initialize was refused, Ok is false and the
// library is left alone.
Client::~Client()
{
    if (Ok())
        m_list->C_Finalize(nullptr);
}

CK_SLOT_ID Client::Slot(const std::string& reader)
{
    CK_SLOT_ID slotIds[16];
    CK_ULONG count = 16;
    // More than 16 slots makes the call fail for lack of room, which ends as "none".
    if (!Ok() || m_list->C_GetSlotList(CK_TRUE, slotIds, &count) != CKR_OK)
        return static_cast<CK_SLOT_ID>(-1);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO info;
        if (m_list->C_GetSlotInfo(slotIds[i], &info) == CKR_OK &&
            Trimmed(info.slotDescription, sizeof info.slotDescription) == reader)
            return slotIds[i];
    }
    return static_cast<CK_SLOT_ID>(-1);
}

CK_RV Client::Login(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin)
{
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = m_list->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session);
    if (rv != CKR_OK)
        return rv;
    std::vector<unsigned char> bytes(pin.begin(), pin.end());
    rv = m_list->C_Login(session, user, bytes.data(), bytes.size());
    if (rv == CKR_OK)
        m_list->C_Logout(session);
    m_list->C_CloseSession(session);
    return rv;
}

CK_RV Client::Control(CK_SLOT_ID slot, CK_ULONG command, std::vector<unsigned char>* data)
{
    auto control = reinterpret_cast<CK_C_Control>(dlsym(Library(), "C_Control"));
    if (control == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;
    // The vector's size is both the length passed in and the room for the answer; on success it
    // shrinks to the length returned.
    CK_ULONG length = data->size();
    const CK_RV rv = control(slot, command, data->empty() ? nullptr : data->data(), &length);
    if (rv == CKR_OK && length <= data->size())
        data->resize(length);
    return rv;
}

// The caller owns the returned session and must close it.
CK_SESSION_HANDLE Client::SoSession(CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session = 0;
    if (m_list->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &session) != CKR_OK)
        return 0;
    CK_UTF8CHAR so[] = "87654321";
    if (m_list->C_Login(session, CKU_SO, so, 8) != CKR_OK) {
        m_list->C_CloseSession(session);
        return 0;
    }
    return session;
}

// A card that refuses three times and reports the lock on the fourth gives 4. Another error comes
// back negated, and 0 means no lock within 20 tries.
int Client::BlockUserPin(CK_SLOT_ID slot)
{
    for (int tries = 1; tries <= 20; ++tries) {
        const CK_RV rv = Login(slot, CKU_USER, "0000");
        if (rv == CKR_PIN_LOCKED)
            return tries;
        if (rv != CKR_PIN_INCORRECT)
            return -static_cast<int>(rv);
    }
    return 0;
}

void* Symbol(const char* name)
{
    return dlsym(Library(), name);
}

bool LibraryFinalised()
{
    CK_FUNCTION_LIST* list = Functions();
    CK_ULONG count = 0;
    return list != nullptr &&
           list->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_CRYPTOKI_NOT_INITIALIZED;
}

bool WaitForCards(int cards, int milliseconds)
{
    const std::string command = std::string(ZET_CARDSIM_PCSC) + " wait " + std::to_string(cards) +
                                " " + std::to_string(milliseconds) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void RemoveCard(int card)
{
    if (CardPid(card) > 0)
        kill(CardPid(card), SIGUSR1);
}

void InsertCard(int card)
{
    // Called once the tool has seen the removal; a card put back within a poll of pcscd's
    // (400 ms) could still go unseen by pcscd itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    if (CardPid(card) > 0)
        kill(CardPid(card), SIGUSR2);
    // The second simulator's variable decides whether two cards or one must be visible; the wait's
    // result is not passed on.
    WaitForCards(std::getenv("ZET_BENCH_SIM1_PID") != nullptr ? 2 : 1);
}

} // namespace bench
