// The small vendor calls: the card type of a slot's token, the switching of the token's
// digital-signature application, the questions to the card-OS token libraries (does one of them
// support the card in a reader, and which), and the process-wide cache-counter flag.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/CallFrame.h"
#include "api/Slot.h"
#include "api/SlotVector.h"
#include "api/VendorCalls.h"
#include "objects/HandleCollection.h"
#include "services/BoundedFile.h"
#include "services/OSServices.h"
#include "services/ZetExport.h"
#include "services/ZetPaths.h"
#include "token/IToken.h"
#include "token/RecognitionWait.h"

namespace {

using ZetApi::CApiLock;
using ZetApi::CCallHolds;
using ZetApi::CCallRule;
using ZetApi::EApiLock;
using ZetApi::EOkLine;
using ZetApi::ERemap;

// C_GetCardType takes g_functionLock shared: the slot's listener replaces the token only while
// it holds that lock exclusively, so the token read here cannot be deleted meanwhile.
const CCallRule kGetCardType{"C_GetCardType", EApiLock::Shared, ERemap::None,
                             EOkLine::WithoutBlank};
const CCallRule kActivateDS{"C_ActivateDS", EApiLock::Shared, ERemap::None, EOkLine::WithoutBlank,
                            "C_ActivateDS - End\n"};
const CCallRule kDeactivateDS{"C_DeactivateDS", EApiLock::Shared, ERemap::None,
                              EOkLine::WithoutBlank, "C_DeactivateDS - End\n"};

// The longest activation or deactivation code the card's key objects hold.
constexpr CK_ULONG kMaxDSCodeLength = 16;

// The frame of the two DS calls: that of every framed call, but for their start line, which lacks
// the "==> " mark.
template <class Body>
CK_RV RunDSCall(const CCallRule& rule, const char* startLine, Body&& body) noexcept
{
    std::optional<CSharedLocker> finalizeHold;
    try {
        finalizeHold.emplace(g_finalizeLock);
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
    try {
        ZetApi::Trace(startLine);
    } catch (...) {
    }
    if (!ZetApi::Initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CCallHolds holds;
    try {
        {
            CApiLock apiLock(rule.lock);
            body();
            ZetApi::Trace(rule.endLine);
        }
        return CKR_OK;
    } catch (...) {
        return ZetApi::AnswerFailure(rule, 0, holds);
    }
}

// The slot's token, once it is no longer being recognised; the slot list must be locked.
IToken& RecognisedToken(CK_SLOT_ID slotID)
{
    CSlot* slot = CSlotVector::ms_pSlots->Get(slotID);
    if (slot->GetToken() == nullptr)
        throw ckeTokenNotRecognized();
    TokenRecognition::WaitWhileRecognising(*slot);
    IToken* token = slot->GetToken();
    if (token == nullptr)
        throw ckeTokenNotRecognized();
    return *token;
}

template <class Operation>
CK_RV SwitchDS(const CCallRule& rule, const char* startLine, CK_SLOT_ID slotID, CK_BYTE_PTR code,
               CK_ULONG length, Operation operation)
{
    return RunDSCall(rule, startLine, [&] {
        // The token hands the code to the card as it is: it must be there and fit a key object.
        if (code == nullptr || length == 0 || length > kMaxDSCodeLength)
            throw ckeArgumentsBad();
        CSlotListLock hold(*CSlotVector::ms_pSlots);
        operation(RecognisedToken(slotID), code, length);
    });
}

// ---- the token libraries ----

typedef void (*SetGlobalsFn)(CLogger*, CDebugLogger*, CLoggerPID*, CSuperCollection*);

std::mutex g_tokenLibMutex;
std::vector<std::string> g_tokenLibPathsForTests;
// The libraries GetTheLib gave this library's loggers to; each stays loaded (its caller holds
// the handle) and is handed null pointers before the loggers are deleted.
std::vector<void*> g_librariesWithGlobals;

// A trace line, only while the logger exists; C_Finalize cannot delete it meanwhile.
void TraceUnframed(const char* text)
{
    try {
        CSharedLocker hold(g_finalizeLock);
        ZetApi::Trace(text);
    } catch (...) {
    }
}

// The first token library that claims the card in the reader. Each file must pass the trusted
// library checks (owner, no group or other write bits on it and its folders), and the file that
// passed is the one loaded (its resolved path), with every symbol bound at once and kept local;
// it is closed again when it does not claim the card.
void* FindTokenLibrary(unsigned char* readerName)
{
    for (const std::string& path : ZetApi::TokenLibraryPaths()) {
        void* handle = OSServices::LoadTrustedLibrary(path.c_str());
        if (handle == nullptr)
            continue;
        auto ask = reinterpret_cast<OSServices::CardIsSupportedByLibFn>(
            dlsym(handle, "CardIsSupportedByLib"));
        CSharedLocker hold(g_finalizeLock);
        if (ask != nullptr && ask(readerName, g_logger, g_debuglogger, g_loggerpid) == 1)
            return handle;
        dlclose(handle);
    }
    return nullptr;
}

} // namespace

namespace ZetApi {

std::vector<std::string> TokenLibraryPaths()
{
    {
        std::lock_guard<std::mutex> hold(g_tokenLibMutex);
        if (!g_tokenLibPathsForTests.empty())
            return g_tokenLibPathsForTests;
    }
    std::vector<std::string> configured = ConfiguredTokenLibraries();
    if (!configured.empty())
        return configured;
    return {ZetPaths::LibFile("libZetdravoToken.so"), ZetPaths::LibFile("libNimbaToken.so")};
}

std::string TokenLibraryConfigFile()
{
    return ZetPaths::EtcFile("zetTokenLibraries.cfg");
}

std::vector<std::string> TokenLibraryListOf(const unsigned char* config, std::size_t length)
{
    static const char kKey[] = "TokenLibrary=";
    const std::size_t keyLength = sizeof kKey - 1;
    std::vector<std::string> paths;
    if (config == nullptr)
        return paths;
    const unsigned char* line = config;
    const unsigned char* const end = config + length;
    while (line < end && paths.size() < kMaxTokenLibraries) {
        const unsigned char* lineEnd = std::find(line, end, static_cast<unsigned char>('\n'));
        const unsigned char* stop = lineEnd;
        if (stop != line && *(stop - 1) == '\r')
            --stop;
        const std::size_t lineLength = static_cast<std::size_t>(stop - line);
        if (lineLength > keyLength && std::equal(kKey, kKey + keyLength, line)) {
            const std::string path(line + keyLength, stop);
            // Only absolute paths of printable characters: a relative one would be looked up
            // along the loader's search path, which the caller's environment sets.
            const bool printable = std::all_of(path.begin(), path.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x20 &&
                       static_cast<unsigned char>(c) < 0x7F;
            });
            if (path[0] == '/' && printable)
                paths.push_back(path);
        }
        line = lineEnd == end ? end : lineEnd + 1;
    }
    return paths;
}

std::vector<std::string> ConfiguredTokenLibraries()
{
    const std::string path = TokenLibraryConfigFile();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st;
    OSServices::WipedBytes content;
    const bool trusted = ::fstat(fd, &st) == 0 && OSServices::IsRootSetting(st) &&
                         OSServices::ReadBoundedFd(fd, kMaxTokenLibraryConfigSize, content);
    ::close(fd);
    if (!trusted)
        return {};
    return TokenLibraryListOf(content.data(), content.size());
}

void SetTokenLibraryPathsForTests(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> hold(g_tokenLibMutex);
    g_tokenLibPathsForTests = paths;
}

void ReleaseTokenLibraryGlobals() noexcept
{
    std::lock_guard<std::mutex> hold(g_tokenLibMutex);
    for (void* handle : g_librariesWithGlobals)
        if (auto set = reinterpret_cast<SetGlobalsFn>(dlsym(handle, "SetGlobals")))
            set(nullptr, nullptr, nullptr, nullptr);
    g_librariesWithGlobals.clear();
}

} // namespace ZetApi

ZET_EXPORT CK_RV C_GetCardType(CK_SLOT_ID slotID, CK_BYTE_PTR cardType)
{
    return ZetApi::RunCall(
        kGetCardType, 0, [](std::ostream& os) { os << " "; },
        [&](CCallHolds&, CApiLock&) {
            if (cardType == nullptr)
                throw ckeArgumentsBad();
            CSlotListLock hold(*CSlotVector::ms_pSlots);
            *cardType = RecognisedToken(slotID).CardType();
        });
}

ZET_EXPORT CK_RV C_ActivateDS(CK_SLOT_ID slotID, CK_BYTE_PTR code, CK_ULONG length)
{
    return SwitchDS(kActivateDS, "\nC_ActivateDS - Start ", slotID, code, length,
                    [](IToken& token, CK_BYTE_PTR c, CK_ULONG n) { token.ActivateDS(c, n); });
}

ZET_EXPORT CK_RV C_DeactivateDS(CK_SLOT_ID slotID, CK_BYTE_PTR code, CK_ULONG length)
{
    return SwitchDS(kDeactivateDS, "\nC_DeactivateDS - Start ", slotID, code, length,
                    [](IToken& token, CK_BYTE_PTR c, CK_ULONG n) { token.DeactivateDS(c, n); });
}

// Only the reader name is read; the other arguments are kept for the callers' layout.
ZET_EXPORT CK_RV C_CheckIfATRSupported(CK_VOID_PTR, CK_ULONG, unsigned char* readerName,
                                       CK_VOID_PTR)
{
    TraceUnframed("\n==> C_CheckIfATRSupported - Start ");
    try {
        if (readerName == nullptr)
            throw ckeArgumentsBad();
        void* library = FindTokenLibrary(readerName);
        if (library == nullptr)
            throw ckeTokenNotRecognized();
        // The answer is all the caller gets: the library is not kept.
        dlclose(library);
        TraceUnframed("<== C_CheckIfATRSupported - End\n");
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

ZET_EXPORT void* GetTheLib(unsigned char* readerName)
{
    if (readerName == nullptr)
        return nullptr;
    try {
        void* library = FindTokenLibrary(readerName);
        if (library == nullptr)
            return nullptr;
        auto set = reinterpret_cast<SetGlobalsFn>(dlsym(library, "SetGlobals"));
        if (set != nullptr) {
            // g_finalizeLock before the list: C_Finalize holds it while it empties the list.
            CSharedLocker hold(g_finalizeLock);
            std::lock_guard<std::mutex> listHold(g_tokenLibMutex);
            set(g_logger, g_debuglogger, g_loggerpid, CSuperCollection::ms_pCollections);
            if (std::find(g_librariesWithGlobals.begin(), g_librariesWithGlobals.end(), library) ==
                g_librariesWithGlobals.end())
                g_librariesWithGlobals.push_back(library);
        }
        return library;
    } catch (...) {
        return nullptr;
    }
}

ZET_EXPORT CK_RV C_StartUsingMemoryCacheCounter()
{
    TraceUnframed("\n==> C_StartUsingMemoryCacheCounter - Start ");
    g_useMemoryCacheCounter = true;
    TraceUnframed("<== C_StartUsingMemoryCacheCounter - End\n");
    return CKR_OK;
}

ZET_EXPORT CK_RV C_EndUsingMemoryCacheCounter()
{
    TraceUnframed("\n==> C_EndUsingMemoryCacheCounter - Start ");
    g_useMemoryCacheCounter = false;
    TraceUnframed("<== C_EndUsingMemoryCacheCounter - End\n");
    return CKR_OK;
}
