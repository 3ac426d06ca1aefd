// The stand-in token library (see FakeToken.h).
#include "FakeToken.h"

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// Acts as a PKCS#11 library with no card behind it, answering from one global script that a test
// reaches through FakeTokenScript. Most calls take the script's mutex, log their arguments as text
// and then use either a result queued under the call's name or the scripted readers, objects and
// sessions. The standard functions are reached through the table from C_GetFunctionList, while the
// vendor calls are exported by name, each removable with its FAKE_OMIT_ macro so that a caller
// meets a library lacking it. The helpers take no lock themselves and rely on the calling function
// holding it.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

FakeScript g_script;

// Two upper-case digits per byte with no separators, so the bytes 0A FF become "0AFF"; the
// three-character buffer holds the digits and the terminator.
std::string Hex(const void* data, size_t len)
{
    std::string out;
    char b[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02X", static_cast<const uint8_t*>(data)[i]);
        out += b;
    }
    return out;
}

// A null pointer is logged as NULL and an empty PIN as nothing, which keeps the two apart in the
// log. The length is taken from the caller, since PKCS#11 strings carry no terminator.
std::string Pin(const CK_UTF8CHAR* pin, CK_ULONG len)
{
    if (pin == nullptr)
        return "NULL";
    return std::string(reinterpret_cast<const char*>(pin), len);
}

// Num(255) gives "255" and Num(255, true) gives "0xFF". Log texts depend on this form, so changing
// it changes what tests compare against.
std::string Num(unsigned long v, bool hex = false)
{
    char b[32];
    std::snprintf(b, sizeof b, hex ? "0x%lX" : "%lu", v);
    return b;
}

// The pointer leads into the script itself, so it must not be kept after the mutex is released or
// the readers are changed.
FakeReader* ReaderOf(CK_SLOT_ID id)
{
    for (FakeReader& r : g_script.readers)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Goes from session to slot to reader, so an object handle is found only among the objects of the
// reader the session was opened on. An unknown session, a vanished reader and an unknown object
// all give null.
FakeObject* ObjectOf(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
{
    auto s = g_script.sessions.find(h);
    if (s == g_script.sessions.end())
        return nullptr;
    FakeReader* r = ReaderOf(s->second.slot);
    if (r == nullptr)
        return nullptr;
    for (FakeObject& obj : r->objects)
        if (obj.handle == o)
            return &obj;
    return nullptr;
}

// PKCS#11 text fields have a fixed width, are padded with blanks and have no terminator. "Fake" in
// a 32-byte field is four letters and 28 blanks; a text longer than the field is cut.
void Blank(CK_UTF8CHAR* field, size_t room, const std::string& text)
{
    std::memset(field, ' ', room);
    std::memcpy(field, text.data(), std::min(room, text.size()));
}

CK_RV Initialize(CK_VOID_PTR)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Initialize");
    if (g_script.initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // Only a successful scripted result marks the library initialised, so after a scripted failure
    // a further attempt is not answered as already initialised.
    if (g_script.initializeRv == CKR_OK)
        g_script.initialized = true;
    return g_script.initializeRv;
}

CK_RV Finalize(CK_VOID_PTR)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Finalize");
    // Counted before the state check, so a call made while not initialised counts too.
    ++g_script.finalizeCalls;
    if (!g_script.initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_script.initialized = false;
    return CKR_OK;
}

// Follows the two-call convention: a null list asks for the number of slots, a second call fetches
// them. With two matching readers and room for one, the count becomes 2 and CKR_BUFFER_TOO_SMALL
// is returned without writing any id.
CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    // The incoming count is read only when a list is given, since with a null list it is purely an
    // output and may hold anything.
    g_script.Log("C_GetSlotList(present=" + Num(present) +
                 ",room=" + (list ? Num(*count) : std::string("NULL")) + ")");
    const CK_RV forced = g_script.Next("C_GetSlotList", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    std::vector<CK_SLOT_ID> ids;
    for (const FakeReader& r : g_script.readers)
        if (!present || r.token)
            ids.push_back(r.id);
    if (list == nullptr) {
        *count = ids.size();
        return CKR_OK;
    }
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_GetSlotInfo(slot=" + Num(slot) + ")");
    // Two ways to fail: a result queued for the call as such, and below it a result fixed to one
    // reader, which lets one slot fail while the others answer.
    const CK_RV forced = g_script.Next("C_GetSlotInfo", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    FakeReader* r = ReaderOf(slot);
    if (r == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (r->slotInfoRv != CKR_OK)
        return r->slotInfoRv;
    std::memset(info, 0, sizeof *info);
    Blank(info->slotDescription, sizeof info->slotDescription, r->description);
    Blank(info->manufacturerID, sizeof info->manufacturerID, "Fake");
    // Token presence is taken from the reader at the time of the call, so a test can insert or
    // remove a card by changing the script.
    info->flags = CKF_HW_SLOT | (r->token ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_GetTokenInfo(slot=" + Num(slot) + ")");
    FakeReader* r = ReaderOf(slot);
    // An unknown slot and a reader without a card get the same answer. No queued result is
    // consulted here; the outcome depends on the reader alone.
    if (r == nullptr || !r->token)
        return CKR_TOKEN_NOT_PRESENT;
    std::memset(info, 0, sizeof *info);
    Blank(info->label, sizeof info->label, r->tokenLabel);
    info->flags = r->tokenFlags;
    return CKR_OK;
}

// Handles are drawn from a running counter, so a closed session's number is not given out again
// while the counter runs on. The flags are logged but not stored, and a failed call leaves the
// caller's handle untouched.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR h)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_OpenSession(slot=" + Num(slot) + ",flags=" + Num(flags) + ")");
    const CK_RV forced = g_script.Next("C_OpenSession", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    FakeReader* r = ReaderOf(slot);
    if (r == nullptr || !r->token)
        return CKR_TOKEN_NOT_PRESENT;
    *h = g_script.nextSession++;
    g_script.sessions[*h].slot = slot;
    return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE h)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_CloseSession(h=" + Num(h) + ")");
    // erase returns the number of entries removed, 1 or 0, so closing a session twice reports an
    // invalid handle the second time.
    return g_script.sessions.erase(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_GetSessionInfo(h=" + Num(h) + ")");
    const CK_RV forced = g_script.Next("C_GetSessionInfo", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    auto s = g_script.sessions.find(h);
    if (s == g_script.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    std::memset(info, 0, sizeof *info);
    info->slotID = s->second.slot;
    info->state = s->second.state;
    // These flags are fixed and do not reflect those given to C_OpenSession; the login state is
    // what varies.
    info->flags = CKF_RW_SESSION | CKF_SERIAL_SESSION;
    return CKR_OK;
}

// The PIN is logged but not compared with anything: whether a login succeeds is decided by the
// script alone. A success is recorded in the session state, which C_GetSessionInfo later reports.
CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Login(h=" + Num(h) + ",user=" + Num(user) + ",pin=" + Pin(pin, len) + ")");
    const CK_RV rv = g_script.Next("C_Login", CKR_OK);
    // The count test keeps the subscript below from creating a session for an unknown handle.
    if (rv == CKR_OK && g_script.sessions.count(h))
        g_script.sessions[h].state = user == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
    return rv;
}

CK_RV Logout(CK_SESSION_HANDLE h)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Logout(h=" + Num(h) + ")");
    // The state returns to public before the scripted result is fetched, so this holds even when a
    // failure is queued.
    if (g_script.sessions.count(h))
        g_script.sessions[h].state = CKS_RW_PUBLIC_SESSION;
    return g_script.Next("C_Logout", CKR_OK);
}

// Logs and answers from the script; no PIN is stored, so a later login is not affected by it.
// C_SetPIN and the vendor PIN calls further down work the same way.
CK_RV InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_InitPIN(h=" + Num(h) + ",pin=" + Pin(pin, len) + ")");
    return g_script.Next("C_InitPIN", CKR_OK);
}

CK_RV SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_SetPIN(h=" + Num(h) + ",old=" + Pin(oldPin, oldLen) +
                 ",new=" + Pin(newPin, newLen) + ")");
    return g_script.Next("C_SetPIN", CKR_OK);
}

// Class, key type and label must each agree where the template names them; other attribute types
// are ignored. An empty template therefore matches every object. Labels are compared whole, byte
// for byte, with no trimming.
bool Matches(const FakeObject& obj, CK_ATTRIBUTE_PTR templ, CK_ULONG n)
{
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        if (a.type == CKA_CLASS && *static_cast<CK_OBJECT_CLASS*>(a.pValue) != obj.objectClass)
            return false;
        if (a.type == CKA_KEY_TYPE && *static_cast<CK_KEY_TYPE*>(a.pValue) != obj.keyType)
            return false;
        if (a.type == CKA_LABEL &&
            std::string(static_cast<const char*>(a.pValue), a.ulValueLen) != obj.label)
            return false;
    }
    return true;
}

// Attributes appear in template order, so a template with class 4 and label "abc" gives
// "n=2,class=0x4,label=abc". Types not handled here show up only in the n count.
std::string Describe(CK_ATTRIBUTE_PTR templ, CK_ULONG n)
{
    std::string out = "n=" + Num(n);
    for (CK_ULONG i = 0; i < n; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        if (a.type == CKA_LABEL)
            out += ",label=" + std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
        else if (a.type == CKA_CLASS)
            out += ",class=" + Num(*static_cast<CK_OBJECT_CLASS*>(a.pValue), true);
        else if (a.type == CKA_KEY_TYPE)
            out += ",keyType=" + Num(*static_cast<CK_KEY_TYPE*>(a.pValue), true);
        else if (a.type == CKA_VALUE)
            out += ",value=" + Hex(a.pValue, a.ulValueLen);
        else if (a.type == CKA_APPLICATION)
            out += ",application=" + std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
    }
    return out;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG n)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_FindObjectsInit(h=" + Num(h) + "," + Describe(templ, n) + ")");
    const CK_RV forced = g_script.Next("C_FindObjectsInit", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    auto s = g_script.sessions.find(h);
    if (s == g_script.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    // Results of an earlier search may still be waiting in the session, as C_FindObjectsFinal does
    // not drop them.
    s->second.found.clear();
    // The whole search is done now and only handles are kept, so objects added to the script later
    // do not appear in this search.
    if (FakeReader* r = ReaderOf(s->second.slot))
        for (const FakeObject& obj : r->objects)
            if (Matches(obj, templ, n))
                s->second.found.push_back(obj.handle);
    return CKR_OK;
}

// Hands out waiting handles from the front, at most as many as fit. With three found and room for
// two, successive calls give 2, 1 and then 0, the zero being how a caller learns that the search
// is over. This call leaves no log entry.
CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG room, CK_ULONG_PTR count)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    auto s = g_script.sessions.find(h);
    if (s == g_script.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    *count = 0;
    while (*count < room && !s->second.found.empty()) {
        out[(*count)++] = s->second.found.front();
        s->second.found.erase(s->second.found.begin());
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

// Serves CKA_VALUE only. Attributes are handled in order and the first failure ends the call, so
// earlier ones may already be filled in. A 16-byte value with room for 8 gives
// CKR_BUFFER_TOO_SMALL and leaves the length at 8.
CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR templ, CK_ULONG n)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_GetAttributeValue(h=" + Num(h) + ",obj=" + Num(o) + ")");
    FakeObject* obj = ObjectOf(h, o);
    if (obj == nullptr)
        return CKR_OBJECT_HANDLE_INVALID;
    for (CK_ULONG i = 0; i < n; ++i) {
        if (templ[i].type != CKA_VALUE)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (templ[i].ulValueLen < obj->value.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(templ[i].pValue, obj->value.data(), obj->value.size());
        templ[i].ulValueLen = obj->value.size();
    }
    return CKR_OK;
}

// The new object exists only in the log: the caller gets the fixed handle 900, and nothing is
// added to the reader. A test that wants the object found later has to put it in the script
// itself.
CK_RV CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG n, CK_OBJECT_HANDLE_PTR o)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_CreateObject(h=" + Num(h) + "," + Describe(templ, n) + ")");
    *o = 900;
    return g_script.Next("C_CreateObject", CKR_OK);
}

CK_RV EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    // The parameter goes into the log in full as hex, so a test can check the exact bytes passed
    // with the mechanism.
    g_script.Log("C_EncryptInit(h=" + Num(h) + ",mech=" + Num(mechanism->mechanism, true) +
                 ",param=" +
                 (mechanism->pParameter ? Hex(mechanism->pParameter, mechanism->ulParameterLen)
                                        : std::string("NULL")) +
                 ",key=" + Num(key) + ")");
    auto s = g_script.sessions.find(h);
    if (s == g_script.sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    const uint8_t* p = static_cast<const uint8_t*>(mechanism->pParameter);
    // The bytes are copied because the caller's mechanism need not outlive this call, while
    // C_Encrypt uses them later. A null parameter gives an empty range and clears what an earlier
    // call left.
    s->second.parameter.assign(p, p + (p ? mechanism->ulParameterLen : 0));
    s->second.key = key;
    return g_script.Next("C_EncryptInit", CKR_OK);
}

// Returns the scripted answer if there is one; otherwise XORs the data with the key value and the
// parameter, each repeated over the length. Data 12 with key 0F and parameter F0 gives 12 ^ 0F =
// 1D, then 1D ^ F0 = ED. The result is as long as the input and depends on all three, so a wrong
// key or parameter shows up in it.
CK_RV Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Encrypt(h=" + Num(h) + ",data=" + Hex(data, len) + ")");
    const CK_RV forced = g_script.Next("C_Encrypt", CKR_OK);
    if (forced != CKR_OK)
        return forced;
    std::vector<uint8_t> answer = g_script.encryptAnswer;
    if (answer.empty()) {
        const FakeSession& s = g_script.sessions[h];
        FakeObject* key = ObjectOf(h, s.key);
        for (CK_ULONG i = 0; i < len; ++i) {
            uint8_t b = data[i];
            // A key handle that is not among the reader's objects, or one with an empty value,
            // leaves the byte as it is at this step.
            if (key && !key->value.empty())
                b ^= key->value[i % key->value.size()];
            if (!s.parameter.empty())
                b ^= s.parameter[i % s.parameter.size()];
            answer.push_back(b);
        }
    }
    // The needed length is reported so that the caller can come back with a larger buffer; nothing
    // is written to the output.
    if (*outLen < answer.size()) {
        *outLen = answer.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, answer.data(), answer.size());
    *outLen = answer.size();
    return CKR_OK;
}

// The mechanism is logged but not remembered: C_Digest computes SHA-1 whatever was asked for here.
CK_RV DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mechanism)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_DigestInit(h=" + Num(h) + ",mech=" + Num(mechanism->mechanism, true) + ")");
    return g_script.Next("C_DigestInit", CKR_OK);
}

CK_RV Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Digest(h=" + Num(h) + ",data=" + Hex(data, len) + ")");
    // 20 bytes is the length of a SHA-1 digest. The digest is a real one, so values a caller
    // derives from it can be checked against known results.
    if (*outLen < 20) {
        *outLen = 20;
        return CKR_BUFFER_TOO_SMALL;
    }
    SHA1(data, len, out);
    *outLen = 20;
    return CKR_OK;
}

// Leaves no log entry but counts each call in waitCalls. Queued events pair a return code with a
// slot and are handed out in order, so a test can also queue an error code. With none queued the
// answer is CKR_NO_EVENT.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
    unsigned delay;
    {
        // The lock is released before the sleep; held through it, the delay would stall other
        // threads' calls and a test trying to queue an event. One queued during the delay is still
        // seen, because the queue is read afterwards.
        std::lock_guard<std::mutex> lock(g_script.mutex);
        ++g_script.waitCalls;
        delay = g_script.waitMilliseconds;
    }
    if (delay != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(g_script.mutex);
    // Only polling is supported. A blocking request is refused, though it has been counted and
    // delayed like the others.
    if (!(flags & CKF_DONT_BLOCK))
        return CKR_ARGUMENTS_BAD;
    if (g_script.events.empty())
        return CKR_NO_EVENT;
    const auto event = g_script.events.front();
    g_script.events.pop_front();
    *slot = event.second;
    return event.first;
}

// Filled while the library is being loaded, so it is ready before a caller can ask for it.
CK_FUNCTION_LIST g_list = [] {
    CK_FUNCTION_LIST list;
    // Entries not assigned below stay null, so a caller that starts using another PKCS#11 function
    // needs it added here first.
    std::memset(&list, 0, sizeof list);
    list.version = {2, 20};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetSlotInfo = GetSlotInfo;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_GetSessionInfo = GetSessionInfo;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_InitPIN = InitPIN;
    list.C_SetPIN = SetPIN;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_CreateObject = CreateObject;
    list.C_EncryptInit = EncryptInit;
    list.C_Encrypt = Encrypt;
    list.C_DigestInit = DigestInit;
    list.C_Digest = Digest;
    list.C_WaitForSlotEvent = WaitForSlotEvent;
    return list;
}();

} // namespace

// Gives the live script, not a copy, and the library keeps ownership. Code that changes it while
// another thread may be calling in must hold its mutex.
FAKE_EXPORT FakeScript* FakeTokenScript()
{
    return &g_script;
}

#ifndef FAKE_OMIT_C_GetFunctionList
FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (list == nullptr)
        return CKR_ARGUMENTS_BAD;
    *list = &g_list;
    return CKR_OK;
}
#endif

#ifndef FAKE_OMIT_C_Control
// Looks first for an answer for this slot and command, then for one under slot -1, which serves
// any slot. A command with neither fails with CKR_FUNCTION_FAILED.
FAKE_EXPORT CK_RV C_Control(CK_SLOT_ID slot, CK_ULONG command, CK_BYTE_PTR data, CK_ULONG_PTR len)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Control(slot=" + Num(slot) + ",cmd=" + Num(command, true) +
                 ",len=" + Num(*len) + ")");
    auto it = g_script.controls.find({slot, command});
    if (it == g_script.controls.end())
        it = g_script.controls.find({static_cast<CK_SLOT_ID>(-1), command});
    if (it == g_script.controls.end())
        return CKR_FUNCTION_FAILED;
    const FakeAnswer& a = it->second;
    if (a.rv != CKR_OK)
        return a.rv;
    // At most the caller's room is copied, but the length is then set to the full answer. A
    // 10-byte answer with room for 4 copies 4 bytes and reports 10.
    std::memcpy(data, a.bytes.data(), std::min<size_t>(*len, a.bytes.size()));
    *len = a.bytes.size();
    return CKR_OK;
}
#endif

#ifndef FAKE_OMIT_C_Control2
// Answers are chosen by command alone; the reader name is only logged. Unlike C_Control, a command
// with no scripted answer succeeds and leaves data and length as they were.
FAKE_EXPORT CK_RV C_Control2(const char* reader, CK_ULONG command, CK_BYTE_PTR data,
                             CK_ULONG_PTR len)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_Control2(reader=" + std::string(reader ? reader : "NULL") + ",cmd=" +
                 Num(command, true) + ",data=" + (data ? Hex(data, *len) : std::string("NULL")) +
                 ",len=" + Num(*len) + ")");
    auto it = g_script.control2.find(command);
    if (it == g_script.control2.end())
        return CKR_OK;
    const FakeAnswer& a = it->second;
    if (a.rv != CKR_OK)
        return a.rv;
    // Null data is allowed: the caller then learns just the size of the answer.
    if (data != nullptr)
        std::memcpy(data, a.bytes.data(), std::min<size_t>(*len, a.bytes.size()));
    *len = a.bytes.size();
    return CKR_OK;
}
#endif

#ifndef FAKE_OMIT_C_SetPIN2
FAKE_EXPORT CK_RV C_SetPIN2(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                            CK_UTF8CHAR_PTR newPin, CK_ULONG newLen, CK_BYTE userType)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_SetPIN2(h=" + Num(h) + ",old=" + Pin(oldPin, oldLen) +
                 ",new=" + Pin(newPin, newLen) + ",type=" + Num(userType) + ")");
    return g_script.Next("C_SetPIN2", CKR_OK);
}
#endif

#ifndef FAKE_OMIT_C_InitPIN2
// The kind byte is logged as a decimal number and has no influence on the result, so a test checks
// it through the log.
FAKE_EXPORT CK_RV C_InitPIN2(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_BYTE kind)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_InitPIN2(h=" + Num(h) + ",pin=" + Pin(pin, len) + ",kind=" + Num(kind) + ")");
    return g_script.Next("C_InitPIN2", CKR_OK);
}
#endif

#ifndef FAKE_OMIT_C_InitPIN3
FAKE_EXPORT CK_RV C_InitPIN3(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len,
                             CK_BYTE keyType, CK_BYTE flag)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_InitPIN3(h=" + Num(h) + ",pin=" + Pin(pin, len) + ",type=" + Num(keyType) +
                 ",flag=" + Num(flag) + ")");
    return g_script.Next("C_InitPIN3", CKR_OK);
}
#endif

#ifndef FAKE_OMIT_C_InitPIN4
// The PUK is logged apart from the new PIN, which lets a test notice the two being passed in the
// wrong order. Neither is checked here.
FAKE_EXPORT CK_RV C_InitPIN4(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR puk, CK_ULONG pukLen,
                             CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_BYTE userType, CK_BYTE flag)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log("C_InitPIN4(h=" + Num(h) + ",puk=" + Pin(puk, pukLen) + ",pin=" +
                 Pin(pin, pinLen) + ",type=" + Num(userType) + ",flag=" + Num(flag) + ")");
    return g_script.Next("C_InitPIN4", CKR_OK);
}
#endif

#ifndef FAKE_OMIT_C_GetSupportedCards
// Declared without a body because only a pointer is needed; the records are treated as raw bytes.
struct SupportedCard;
FAKE_EXPORT CK_RV C_GetSupportedCards(SupportedCard* cards, CK_ULONG_PTR count)
{
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.Log(std::string("C_GetSupportedCards(cards=") + (cards ? "set" : "NULL") +
                 ",count=" + Num(*count) + ")");
    if (cards == nullptr) {
        *count = g_script.supportedCards;
        return CKR_OK;
    }
    // Never more than the caller's room: with 3 cards scripted and room for 2, two records are
    // cleared, 2 * 344 = 688 bytes, and the count becomes 2. With room for 5, three are cleared
    // and the count becomes 3.
    const CK_ULONG n = std::min(*count, g_script.supportedCards);
    std::memset(cards, 0, n * 344);
    *count = n;
    return CKR_OK;
}
#endif
