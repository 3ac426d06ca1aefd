#pragma once
// The stand-in token library of the PIN tool's tests: a small shared library with
// C_GetFunctionList, the calls of its function list that the tool uses, and the seven vendor
// extensions the tool resolves. A test opens the same file with dlopen, takes the script with
// FakeTokenScript() and sets the readers, cards, answers and results; every call is logged with
// its arguments. Variants of the library leave out one exported name each.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct FakeObject {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    CK_KEY_TYPE keyType = 0;
    std::string label; // with its terminating zero byte, as the service stores it
    std::vector<uint8_t> value;
};

struct FakeReader {
    CK_SLOT_ID id = 0;
    std::string description; // padded with blanks to 64 by the fake
    bool token = true;
    std::string tokenLabel; // padded with blanks to 32
    CK_FLAGS tokenFlags = 0;
    CK_RV slotInfoRv = CKR_OK; // C_GetSlotInfo's result for this slot
    std::vector<FakeObject> objects;
};

struct FakeAnswer {
    CK_RV rv = CKR_OK;
    std::vector<uint8_t> bytes; // copied up to the caller's room; the length says bytes.size()
};

struct FakeSession {
    CK_SLOT_ID slot = 0;
    CK_STATE state = CKS_RW_PUBLIC_SESSION;
    std::vector<CK_OBJECT_HANDLE> found;
    std::vector<uint8_t> parameter;
    CK_OBJECT_HANDLE key = 0;
};

struct FakeScript {
    std::mutex mutex;
    std::vector<FakeReader> readers;
    CK_RV initializeRv = CKR_OK;
    bool initialized = false;
    // Next results of a call by name ("C_Login", "C_InitPIN3", ...); empty: the default result.
    std::map<std::string, std::deque<CK_RV>> results;
    // C_Control answers by (slot, command); slot (CK_SLOT_ID)-1 answers every slot.
    std::map<std::pair<CK_SLOT_ID, CK_ULONG>, FakeAnswer> controls;
    // C_Control2 answers by command.
    std::map<CK_ULONG, FakeAnswer> control2;
    // C_WaitForSlotEvent answers in order (result, slot); empty: CKR_NO_EVENT.
    std::deque<std::pair<CK_RV, CK_SLOT_ID>> events;
    unsigned waitMilliseconds = 0; // a slow C_WaitForSlotEvent
    int waitCalls = 0;
    int finalizeCalls = 0;
    // C_Encrypt's answer when not empty; else the data XOR the key value XOR the parameter.
    std::vector<uint8_t> encryptAnswer;
    CK_ULONG supportedCards = 2;
    std::vector<std::string> log;
    std::map<CK_SESSION_HANDLE, FakeSession> sessions;
    CK_SESSION_HANDLE nextSession = 1;

    void Reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        readers.clear();
        initializeRv = CKR_OK;
        initialized = false;
        results.clear();
        controls.clear();
        control2.clear();
        events.clear();
        waitMilliseconds = 0;
        waitCalls = 0;
        finalizeCalls = 0;
        encryptAnswer.clear();
        supportedCards = 2;
        log.clear();
        sessions.clear();
        nextSession = 1;
    }
    // Lines of the log that start with prefix, in order.
    std::vector<std::string> Calls(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& line : log)
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }
    // Called with the mutex held.
    void Log(const std::string& line) { log.push_back(line); }
    CK_RV Next(const std::string& call, CK_RV otherwise)
    {
        auto it = results.find(call);
        if (it == results.end() || it->second.empty())
            return otherwise;
        const CK_RV rv = it->second.front();
        it->second.pop_front();
        return rv;
    }
};

extern "C" FakeScript* FakeTokenScript();
