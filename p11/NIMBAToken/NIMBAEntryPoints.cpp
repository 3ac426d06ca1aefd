// The token-library entry points: thin frames over the card recognition that never let an
// exception out.
#include "NIMBAToken/NIMBAEntryPoints.h"

#include "NIMBAToken/NIMBARecognition.h"
#include "NIMBAToken/NIMBAToken.h"
#include "card/TalkResult.h"
#include "card/ZETTalk.h"
#include "objects/HandleCollection.h"
#include "services/ATRList.h"
#include "services/Logger.h"
#include "services/ckExcept.h"

#include <new>

static_assert(OSServices::kTokenLibType == 0, "the NIMBA list file belongs to type 0");

int GetTokenLibType()
{
    return OSServices::kTokenLibType;
}

IToken* GetLibToken(ISlot& slot, unsigned char* readerName)
{
    try {
        return new NimbaToken(slot, readerName);
    } catch (...) {
        return nullptr;
    }
}

namespace {
// The caller's loggers for the length of one question, unless the library already logs through
// loggers of its own (an initialised instance, or one that a front end set up): those stay, and
// nothing of the caller's is kept once the call returns.
class BorrowedLoggers {
public:
    BorrowedLoggers(CLogger* logger, CDebugLogger* debugLogger, CLoggerPID* loggerPid)
        : m_borrowed(g_logger == nullptr && g_debuglogger == nullptr && g_loggerpid == nullptr)
    {
        if (m_borrowed) {
            g_logger = logger;
            g_debuglogger = debugLogger;
            g_loggerpid = loggerPid;
        }
    }
    ~BorrowedLoggers()
    {
        if (m_borrowed) {
            g_logger = nullptr;
            g_debuglogger = nullptr;
            g_loggerpid = nullptr;
        }
    }
    BorrowedLoggers(const BorrowedLoggers&) = delete;
    BorrowedLoggers& operator=(const BorrowedLoggers&) = delete;

private:
    bool m_borrowed;
};
} // namespace

ZET_EXPORT int CardIsSupportedByLib(unsigned char* readerName, CLogger* logger,
                                    CDebugLogger* debugLogger, CLoggerPID* loggerPid)
{
    try {
        BorrowedLoggers loggers(logger, debugLogger, loggerPid);
        if (readerName == nullptr)
            return 0;
        void* talker = nullptr;
        if (ZETTalkCreateTalker(reinterpret_cast<const char*>(readerName), &talker) != kTalkOK ||
            talker == nullptr)
            return 0;
        int result = 0;
        int32_t present = 0;
        uint64_t events = 0;
        const int32_t rc = ZETTalkWaitForCardEvent(talker, &present, 0, &events);
        if ((rc == kTalkOK || rc == kTalkWaitForCardEventTimeout) && present != 0) {
            try {
                NimbaRecognition::VerifyCardIsSupportedByATR(talker);
                result = 1;
            } catch (...) {
                result = 0;
            }
        }
        ZETTalkDestroyTalker(talker);
        return result;
    } catch (...) {
        return 0;
    }
}

ZET_EXPORT void SetGlobals(CLogger* logger, CDebugLogger* debugLogger, CLoggerPID* loggerPid,
                           CSuperCollection* collections)
{
    // The front end of this same library passes the globals it already holds; writing them only
    // when they differ keeps a listener's rebuild from writing what other threads are reading.
    if (g_logger != logger)
        g_logger = logger;
    if (g_debuglogger != debugLogger)
        g_debuglogger = debugLogger;
    if (g_loggerpid != loggerPid)
        g_loggerpid = loggerPid;
    if (CSuperCollection::ms_pCollections != collections)
        CSuperCollection::ms_pCollections = collections;
}

ZET_EXPORT int IsATRSupported(unsigned char* atr, unsigned long length, char* readerName,
                              unsigned char* keyType)
{
    try {
        NimbaRecognition::CheckIfATRSupported(atr, length, readerName, keyType, false);
        return 1;
    } catch (...) {
        return 0;
    }
}

ZET_EXPORT CK_RV GetSupportedCards(SupportedCard* cards, unsigned long* count)
{
    try {
        return NimbaRecognition::ListSupportedCards(cards, count);
    } catch (const ckeOK&) {
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const ckExcept& e) {
        return e.code;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}
