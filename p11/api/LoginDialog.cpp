/*
 * Runs the PIN dialog for a login through entry points looked up by name in a separately loaded
 * library, and turns what the dialog leaves in the shared zetVerifyData record into a return or an
 * exception. LoginDialog and LoginDialog2 first decide whether a dialog is due at all, and
 * LoginCleanup hands the same record back when the login cannot go on. Two helpers stand apart
 * from the dialog: one recognises the special PIN value that means no PIN, the other computes a
 * keyed SHA-1 response to a challenge.
 */
#include "api/LoginDialog.h"

#include <string.h>

#include <climits>
#include <cstring>

#include "crypto/SHA1.h"
#include "services/EnvServices.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "services/ckExcept.h"
#include "services/zetPkcs11.h"
#include "token/PinDialogBinding.h"

extern "C" {
__attribute__((visibility("default"))) void* hPinDialogLib = nullptr;
}

namespace {

// Loads the dialog library unless it is loaded; true when a handle is held.
bool LoadPinDialogLib()
{
    void* handle = CPinDialogLibrary::Process().Handle();
    if (handle == nullptr)
        return false;
    // The exported handle is written only after a successful load; the release store lets a thread
    // that reads it with acquire see the loading as complete.
    __atomic_store_n(&hPinDialogLib, handle, __ATOMIC_RELEASE);
    return true;
}

using DialogEntry = bool (*)(zetVerifyData&);

// The entry point of that name, or null when the library or the entry point is missing.
DialogEntry Entry(const char* name)
{
    if (!LoadPinDialogLib())
        return nullptr;
    // The cast is unchecked: the library's function must really take a zetVerifyData reference and
    // return bool.
    return reinterpret_cast<DialogEntry>(CPinDialogLibrary::Process().EntryPoint(name));
}

bool myzetLogin(zetVerifyData& record)
{
    DialogEntry entry = Entry("zetLogin");
    return entry != nullptr && entry(record);
}

bool myzetLoginCleanup(zetVerifyData& record)
{
    DialogEntry entry = Entry("zetLoginCleanup");
    return entry != nullptr && entry(record);
}

// Status words of the card: in 0x63Cx the last digit is the number of tries left. 0x63C0 therefore
// means locked, while 0x63C2 is a wrong PIN with two tries left; 0x6300 reports a wrong PIN
// without a count.
constexpr int kPinPadBlocked = 0x63C0;
constexpr int kPinPadWrong = 0x6300;
constexpr int kPinPadTriesFirst = 0x63C1;
constexpr int kPinPadTriesLast = 0x63CF;

// Shows the login dialog and turns its status into the call's outcome.
void ShowLoginDialog(zetVerifyData& record)
{
    // Preset to failure, because a missing library or entry point leaves the record untouched; an
    // old success status would otherwise pass for a completed dialog.
    record.status = PB_STATUS_FAIL;
    (void)myzetLogin(record); // the answer is the status alone
    switch (record.status) {
    case PB_STATUS_OK:
    case PB_STATUS_OK_CHANGE:
        return;
    case PB_STATUS_ABORT:
        throw ckeFunctionCancelled();
    case PB_STATUS_REMOVED:
        throw ckeDeviceRemoved();
    default:
        break;
    }
    // The card's status word is consulted only in PIN pad mode and only after the dialog reported
    // none of the outcomes above; any other word ends as the general failure.
    if (record.pinPadMode != 0) {
        const int sw = record.pinPadStatus;
        if (sw == kPinPadBlocked)
            throw ckePinLocked();
        if (sw == kPinPadWrong || (sw >= kPinPadTriesFirst && sw <= kPinPadTriesLast))
            throw ckePinIncorrect();
    }
    throw ckeFunctionFailed();
}

// A cached biometric ticket answers for the dialog where the platform allows it (never here).
bool CachedBioTicketAnswers(const zetVerifyData& record)
{
    return (record.pinType == 3 || record.pinType == 4) && record.bioTicketInSM &&
           OSServices::UseCachedBioTicket();
}

constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;
constexpr unsigned int kHmacBlock = 64;
constexpr int kChallengeLength = 8;

} // namespace

bool CheckIfNULLPinWasPassed(const unsigned char* pin, unsigned long length) noexcept
{
    if (pin == nullptr)
        return false;
    char* special = nullptr;
    unsigned long n = 0;
    try {
        OSServices::GetSpecialPINValue(false, &special, &n);
    } catch (...) {
        // A failed lookup counts as no match, so the caller's PIN is treated as an ordinary one.
        return false;
    }
    if (special == nullptr)
        return false;
    bool result = false;
    // The special value may be stored with a closing zero byte that the caller leaves out. With n
    // = 5 and a zero last byte, a PIN of length 5 must match all five bytes, and one of length 4
    // only the first four.
    if (length == n && std::memcmp(pin, special, n) == 0)
        result = true;
    else if (n != 0 && length != 0 && special[n - 1] == '\0' && length == n - 1 &&
             std::memcmp(pin, special, n - 1) == 0)
        result = true;
    delete[] special;
    return result;
}

void LoginDialog(unsigned long userType, unsigned char* pin, unsigned long, zetVerifyData& record)
{
    if ((userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC) || pin != nullptr)
        return;
    // Under this combination the login goes on without a dialog and the record stays as the token
    // prepared it.
    if (userType == CKU_CONTEXT_SPECIFIC && record.dsVerificationPolicy == 2 && record.hidePIN)
        return;
    if (CachedBioTicketAnswers(record))
        return;
    ShowLoginDialog(record);
}

void LoginDialog2(unsigned long userType, unsigned char* pin, unsigned long, zetVerifyData& record)
{
    if (userType != CKU_USER || pin != nullptr)
        return;
    if (CachedBioTicketAnswers(record))
        return;
    ShowLoginDialog(record);
}

void LoginCleanup(unsigned long userType, unsigned char* pin, unsigned long,
                  zetVerifyData& record) noexcept
{
    if (userType != CKU_USER || pin != nullptr)
        return;
    // The caller is already handling a failed session lookup and rethrows that error, so nothing
    // may escape from here; in a noexcept function it would also end the process.
    try {
        (void)myzetLoginCleanup(record);
    } catch (...) {
    }
}

void GenerateHostPseudoRandom(unsigned long n, unsigned char* out)
{
    while (n > 0) {
        // The generator takes its length as an unsigned int, so a larger request is split. The
        // length goes in by address, and both the pointer and the remainder move by the value it
        // holds after the call.
        unsigned int chunk = n > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(n);
        OSServices::GenerateRandom(out, &chunk);
        out += chunk;
        n -= chunk;
    }
}

// Follows the HMAC-SHA1 construction, SHA1(outer key + SHA1(inner key + challenge)), with a key
// block built from the PIN. The challenge must supply 8 bytes and the response must have room for
// SHA1::DigestLength bytes.
void PrepareFIPSPinResponse(const unsigned char* challenge, const unsigned char* pin,
                            unsigned int pinLen, unsigned char* response)
{
    if (pinLen > kHmacBlock)
        throw ckePinLenRange();
    OSServices::WipedBytes key(kHmacBlock, 0);
    if (pinLen != 0)
        std::memcpy(key.data(), pin, pinLen);
    // The length byte directly follows the PIN, which sets this block apart from plain HMAC zero
    // padding: a PIN of 4 bytes gives key[4] = 4 and zeros from key[5] to key[63]. A PIN of 64
    // bytes fills the block and gets no length byte.
    if (pinLen < kHmacBlock)
        key[pinLen] = static_cast<unsigned char>(pinLen);

    OSServices::WipedBytes inner(kHmacBlock + kChallengeLength, 0);
    OSServices::WipedBytes outer(kHmacBlock + SHA1::DigestLength, 0);
    for (unsigned int i = 0; i < kHmacBlock; ++i) {
        inner[i] = key[i] ^ kInnerPad;
        outer[i] = key[i] ^ kOuterPad;
    }
    std::memcpy(inner.data() + kHmacBlock, challenge, kChallengeLength);
    SHA1 sha;
    // The inner digest lands right behind the outer pad, so the second pass hashes both as one
    // run.
    sha.ComputeDigest(reinterpret_cast<const char*>(inner.data()), static_cast<int>(inner.size()),
                      reinterpret_cast<char*>(outer.data() + kHmacBlock));
    sha.ComputeDigest(reinterpret_cast<const char*>(outer.data()), static_cast<int>(outer.size()),
                      reinterpret_cast<char*>(response));
}
