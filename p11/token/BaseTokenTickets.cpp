// CBaseToken: the tickets kept in the per-reader block, the ticket blob of the current login,
// the signature PIN around one signature, the re-verification of a login and its period, the fingerprint check of
// the PIN initialisation, the card-verification hooks and the small helpers of the login files.
#include <string.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "crypto/CryptoRSA.h"
#include "crypto/Des.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/Logger.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/ISession.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/PinDialogBinding.h"
#include "token/PinDialogRecords.h"

namespace {

constexpr unsigned int kTicketLength = CTokenCredentials::kTicketLength;
// DES works on whole 8-byte blocks, so a 20-byte ticket is carried as three blocks, 24 bytes.
constexpr unsigned int kSharedTicketLength = 24;
// Room for the 2 header bytes and three elements of tag, length and value: 26 for a freshly
// derived ticket of up to 24 bytes and 22 for each of two 20-byte tickets make 72.
constexpr size_t kTicketBlobMax = 72;

const char* KeyPart(const unsigned char* key, int part)
{
    // Points into the caller's key without copying, so the key must outlive the use. Parts 0, 1
    // and 2 start at bytes 0, 8 and 16, which needs a key of at least 24 bytes.
    return reinterpret_cast<const char*>(key + 8 * part);
}

} // namespace

// ---- the card-verification hooks ----

int myZetCardVerify(zetVerifyData&, int)
{
    return 0;
}

int myZetCardVerifyNoTrans(zetVerifyData&, int)
{
    return 0;
}

int myZetCardInit(zetInitPINData&, int)
{
    return 0;
}

// ---- helpers of the login files ----

IFID& CBaseToken::KeyObject(EFileIdObjects id)
{
    IFID* fid = GetFileIdObject(id, false);
    // A missing file object becomes ckeGeneralError here, so callers can use the reference without
    // a test of their own.
    if (fid == nullptr)
        throw ckeGeneralError();
    return *fid;
}

void CBaseToken::VerificationCleanUp(bool soToo)
{
    // In an SO login VerifyToken keeps the SO's secret and ticket in the two user PIN buffers, so
    // clearing these drops the SO's credentials as well. The signature PIN and its ticket are left
    // alone.
    m_loginUser = TOKEN_LOGIN_NOBODY;
    m_credentials.Clear(CRED_USER_PIN_TICKET);
    m_credentials.Clear(CRED_USER_PIN);
    m_credentials.Clear(CRED_BIO_TICKET);
    m_credentials.Clear(CRED_PINPAD_TICKET);
    // A step after the verification may have failed: the card forgets it now rather than at the
    // next reset.
    if (m_pCardAPI == nullptr)
        return;
    // Failures are swallowed because this runs as clean-up and the login state is already reset.
    // Each invalidation has its own try block, so a failing user reset does not skip the SO's.
    try {
        m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER);
    } catch (...) {
    }
    if (soToo) {
        try {
            m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_SO);
        } catch (...) {
        }
    }
}

unsigned int CBaseToken::LoginPeriodMinutes()
{
    // A ckExcept from the database counts as a period of 0 minutes; exceptions of other types
    // still reach the caller.
    try {
        return m_dataBase.GetUnsignedInt(CDataBase::TAG_USER_PIN_MINUTES);
    } catch (const ckExcept&) {
        return 0;
    }
}

void CBaseToken::FillDialogRecord(zetVerifyData& record)
{
    record.hCard = GetPCSCCardHandle();
    record.hContext = GetPCSCCardContext();
    record.label_size = 32;
    std::memcpy(record.label_data, m_tokenInfo.label, sizeof record.label_data);
    // The smaller of the two array sizes bounds the copy, so neither the slot description nor the
    // record's name field is overrun.
    std::memcpy(record.reader_name, m_slot.SlotInfo().slotDescription,
                std::min(sizeof record.reader_name, sizeof m_slot.SlotInfo().slotDescription));
}

void CBaseToken::SetSessionStatesNoLock(CK_STATE readOnly, CK_STATE readWrite)
{
    // The caller must already hold the session collection. SetSessionState gives the pair's first
    // value to read-only sessions and the second to the others, so swapping the arguments would
    // give every session the wrong state.
    ForEach_NoLock(m_sessions, [readOnly, readWrite](CHandleObject* e) {
        SetSessionState(e, std::make_pair(readOnly, readWrite));
    });
}

void CBaseToken::RequireUserPinInitialized(bool readFailurePasses)
{
    // A flag already seen as set is taken from the cached token information without touching the
    // card; an unset one is read again, since the PIN may have been initialised in the meantime.
    if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0)
        return;
    try {
        BeginTokenTransaction(true, true);
        try {
            CK_TOKEN_INFO info{};
            ReadTokenInfo(info);
            // Just the flags are taken over; the other cached fields, such as the label used for
            // the dialogs, stay as they were.
            m_tokenInfo.flags = info.flags;
        } catch (...) {
            // A failure to end the transaction is dropped here so that the caller sees the
            // original read error.
            try {
                EndTokenTransaction(true);
            } catch (...) {
            }
            throw;
        }
        EndTokenTransaction(true);
    } catch (const ckExcept&) {
        // With readFailurePasses the card's own error reaches the caller. Without it the stale
        // flags decide below, and since the bit was unset on entry the caller gets
        // ckeUserPinNotInitialized.
        if (readFailurePasses)
            throw;
    }
    if ((m_tokenInfo.flags & CKF_USER_PIN_INITIALIZED) == 0)
        throw ckeUserPinNotInitialized();
}

// ---- the tickets of the per-reader block ----

bool CBaseToken::SharedMemoryTimeElapsed(bool lock)
{
    // With the cached-ticket setting off, or without a block for the reader, the shared period
    // never counts as elapsed.
    if (!OSServices::UseCachedBioTicket())
        return false;
    ISharedMemory* reader = m_slot.SharedMemory();
    if (reader == nullptr)
        return false;
    const unsigned int period = LoginPeriodMinutes();
    auto elapsed = [&]() {
        // With no ticket of either kind in the block there is nothing to expire, whatever start
        // time it holds.
        if (reader->GetUserPinTicketLen() == 0 && reader->GetBioTicketLen() == 0)
            return false;
        return OSServices::TimeHasElapsed(reader->GetStartTime(), period);
    };
    if (!lock)
        return elapsed();
    // Length and start time are read under one hold of the block, so they belong together. A
    // caller that passes lock as false must hold the block itself.
    CLocker hold(*reader);
    return elapsed();
}

// The whole 24-byte buffer is enciphered: the 20 ticket bytes and the 4 after them.
void CBaseToken::SetUserPinTicketsInSMNoLocks()
{
    ISharedMemory* reader = m_slot.SharedMemory();
    if (reader == nullptr)
        return;
    Des des;
    OSServices::WipedBytes out(kSharedTicketLength, 0);
    const CredentialBuffer& pin = m_credentials[CRED_USER_PIN_TICKET];
    // The PIN ticket is skipped for a biometric key and the fingerprint ticket for a PIN key; a
    // key type that is neither can write both. A ticket that is not held leaves the block's entry
    // unchanged.
    if (m_userKeyType != KEY_TYPE_BIOMETRIC && pin.length != 0) {
        des.DesEncrypt3ECB(
            KeyPart(m_credentials.TicketKey(), 0), KeyPart(m_credentials.TicketKey(), 1),
            KeyPart(m_credentials.TicketKey(), 2), reinterpret_cast<const char*>(pin.data),
            kSharedTicketLength, reinterpret_cast<char*>(out.data()));
        reader->SetUserPinTicketLen(kSharedTicketLength);
        reader->SetUserPinTicket(out.data());
    }
    const CredentialBuffer& bio = m_credentials[CRED_BIO_TICKET];
    if (m_userKeyType != KEY_TYPE_PIN && bio.length != 0) {
        // The output buffer is reused: all 24 bytes are overwritten, so nothing of the PIN ticket
        // is left in what is stored as the fingerprint ticket.
        des.DesEncrypt3ECB(
            KeyPart(m_credentials.TicketKey(), 0), KeyPart(m_credentials.TicketKey(), 1),
            KeyPart(m_credentials.TicketKey(), 2), reinterpret_cast<const char*>(bio.data),
            kSharedTicketLength, reinterpret_cast<char*>(out.data()));
        reader->SetBioTicketLen(kSharedTicketLength);
        reader->SetBioTicket(out.data());
    }
    // The start time is set even if no ticket was written; SharedMemoryTimeElapsed measures the
    // login period from here.
    reader->SetStartTime();
}

// Another process writes the block: a length other than the 24 enciphered bytes is no ticket.
void CBaseToken::GetUserTicketsFromSMNoLocks()
{
    ISharedMemory* reader = m_slot.SharedMemory();
    if (reader == nullptr)
        return;
    Des des;
    OSServices::WipedBytes out(kSharedTicketLength, 0);
    // A length of 0 means the block has no ticket and leaves the held one as it is, while a wrong
    // length clears it.
    if (m_userKeyType != KEY_TYPE_BIOMETRIC && reader->GetUserPinTicketLen() != 0) {
        if (reader->GetUserPinTicketLen() == kSharedTicketLength) {
            des.DesDecrypt3ECB(KeyPart(m_credentials.TicketKey(), 0),
                               KeyPart(m_credentials.TicketKey(), 1),
                               KeyPart(m_credentials.TicketKey(), 2),
                               reinterpret_cast<const char*>(reader->GetUserPinTicket()),
                               kSharedTicketLength, reinterpret_cast<char*>(out.data()));
            // Of the 24 deciphered bytes the first 20 are the ticket; the last 4 are dropped.
            m_credentials.Set(CRED_USER_PIN_TICKET, out.data(), kTicketLength);
            // VerifyToken prefers a held PIN to a ticket, so the PIN has to go for the shared
            // ticket to be used.
            m_credentials.Clear(CRED_USER_PIN);
        } else {
            m_credentials.Clear(CRED_USER_PIN_TICKET);
        }
    }
    if (m_userKeyType != KEY_TYPE_PIN && reader->GetBioTicketLen() != 0) {
        if (reader->GetBioTicketLen() == kSharedTicketLength) {
            des.DesDecrypt3ECB(KeyPart(m_credentials.TicketKey(), 0),
                               KeyPart(m_credentials.TicketKey(), 1),
                               KeyPart(m_credentials.TicketKey(), 2),
                               reinterpret_cast<const char*>(reader->GetBioTicket()),
                               kSharedTicketLength, reinterpret_cast<char*>(out.data()));
            m_credentials.Set(CRED_BIO_TICKET, out.data(), kTicketLength);
        } else {
            m_credentials.Clear(CRED_BIO_TICKET);
        }
    }
}

// ---- re-verification at the start of a verified card transaction ----

void CBaseToken::VerifyToken()
{
    // References into the credential store, so a ticket length written below is what the next
    // verification starts from. The lengths are stored after the card call has succeeded; a throw
    // leaves the old one.
    CredentialBuffer& secret = m_credentials[CRED_USER_PIN];
    CredentialBuffer& ticket = m_credentials[CRED_USER_PIN_TICKET];
    if (m_loginUser == TOKEN_LOGIN_SO) {
        unsigned int length = ticket.length;
        IFID& soKey = KeyObject(FID_SO_PIN);
        if (m_soPinIsChalResp == 0) {
            m_pCardAPI->VerifyAndDeriveTicket(soKey, secret.data, secret.length, ticket.data,
                                              &length, false, true, m_userPinFreshness);
            ticket.length = length;
            return;
        }
        // The ticket first; the held key never goes to the card itself, it answers a fresh
        // challenge of the card when the ticket is refused.
        try {
            // The length goes in as the size of the held ticket and comes back as that of the
            // derived one. Only ckeZetTicketInvalid leads on to the challenge; other failures go
            // straight to the caller.
            m_pCardAPI->ExternalAuthenticateAndDeriveTicket(soKey, nullptr, 0, ticket.data, &length,
                                                            m_userPinFreshness);
            ticket.length = length;
            return;
        } catch (const ckeZetTicketInvalid&) {
            if (secret.length == 0)
                throw;
        }
        unsigned char freshness = m_userPinFreshness;
        ReadPinFreshness(freshness);
        // A freshness value that differs from the one kept at login means the SO key was changed
        // since, so the held key is not tried and the ticket error stands.
        if (freshness != m_userPinFreshness)
            throw ckeZetTicketInvalid();
        unsigned char challenge[8] = {};
        OSServices::WipedBytes response(8, 0);
        m_pCardAPI->SelectEF(soKey, nullptr);
        m_pCardAPI->GetRandom(sizeof challenge, challenge);
        CTokenCredentials::SOChallengeResponse(secret.data, secret.length, challenge,
                                               response.data());
        m_pCardAPI->SelectEF(soKey, nullptr);
        // This empties the buffer that ticket refers to. If the authentication below fails, no
        // refused ticket is left behind.
        m_credentials.Clear(CRED_USER_PIN_TICKET);
        // The full buffer is offered, because the length of the refused ticket says nothing about
        // the new one.
        length = sizeof ticket.data;
        m_pCardAPI->ExternalAuthenticateAndGetTicket(response.data(), 8, ticket.data, &length,
                                                     nullptr);
        ticket.length = length;
        return;
    }
    // The order is held PIN, then PIN ticket, then fingerprint ticket, and the first one present
    // is used. With none held no card call is made.
    if (secret.length != 0) {
        // A PIN changed by another process since this login is not presented: the old PIN would
        // only burn a try of the new one.
        unsigned char freshness = m_userPinFreshness;
        ReadPinFreshness(freshness);
        if (freshness != m_userPinFreshness)
            throw ckeZetPinHasChanged();
        m_pCardAPI->SecureVerifyPIN(KeyObject(FID_USER_PIN), secret.data, secret.length);
    } else if (ticket.length != 0) {
        unsigned int length = ticket.length;
        m_pCardAPI->VerifyAndDeriveTicket(KeyObject(FID_USER_PIN), secret.data, 0, ticket.data,
                                          &length, false, true, m_userPinFreshness);
        ticket.length = length;
    } else if (m_credentials[CRED_BIO_TICKET].length != 0) {
        m_pCardAPI->VerifyBioTicket(KeyObject(FID_COMPOSITE_USER_KEY),
                                    m_credentials[CRED_BIO_TICKET].data,
                                    m_credentials[CRED_BIO_TICKET].length);
    }
}

// ---- re-verification ----

void CBaseToken::VerifyPINAfterSMCheck()
{
    if (g_debuglogger != nullptr && g_loggerpid != nullptr)
        *g_debuglogger << *g_loggerpid << "  BaseToken::VerifyPINAfterSMCheck - verify pin needed";
    if (m_loginUser != TOKEN_LOGIN_USER)
        return;
    // The database is asked again only while the flag is set, so a PIN renewed since the login
    // clears it and the call goes on.
    if (m_userPinExpired != 0) {
        m_userPinExpired = m_dataBase.UserPINHasExpired(m_userKeyType) ? 1 : 0;
        if (m_userPinExpired != 0)
            throw ckePinExpired();
    }
    // This login's own period is tested first; the reader's block is locked and read only if that
    // has not run out. Either one running out is enough to verify again.
    if (m_timeLimitedLogin != 0 && (OSServices::TimeHasElapsed(&m_loginTime, m_loginValidity) ||
                                    SharedMemoryTimeElapsed(true)))
        VerifyToken();
}

// ---- the fingerprint check of the PIN initialisation ----

void CBaseToken::VerifyBiometricPIN(unsigned char*, unsigned int, unsigned char*, unsigned int,
                                    unsigned char finger)
{
    CheckForTokenAccessibility();
    // The finger number indexes the record's arrays below, so it must be below MAX_FINGERS before
    // any of them is touched.
    if (finger >= MAX_FINGERS)
        throw ckeArgumentsBad();
    CLocker hold(static_cast<CLockable&>(*this));
    if (FIPSMode())
        return;
    CPinDialogBinding dialogs;
    for (;;) {
        // A new record for every attempt, so no status or template of a failed try carries over.
        CVerifyDialogRecord dialog;
        zetVerifyData& record = dialog.Data();
        FillDialogRecord(record);
        record.selectedFinger = finger;
        record.fingers[finger] = true;
        BeginTokenTransaction(false, true);
        try {
            unsigned int size = PUBLIC_TEMPL_SIZE;
            m_pCardAPI->GetBiometricKeyPublicData(finger, record.public_template[finger], &size);
            record.public_template_size[finger] = size;
        } catch (...) {
            try {
                EndTokenTransaction(false);
            } catch (...) {
            }
            throw;
        }
        // The transaction ends before the dialog opens, so the card is not held while the user is
        // being waited for.
        EndTokenTransaction(false);
        record.isSO = false;
        record.pinType = KEY_TYPE_BIOMETRIC;
        record.slotID = m_slot.Id();
        try {
            dialogs.RunLogin(record, false);
        } catch (const ckeDeviceRemoved&) {
            dialogs.zetLoginCleanup(record);
            dialogs.zetVerifyError();
            throw;
        } catch (...) {
            dialogs.zetLoginCleanup(record);
            throw;
        }
        // This hook leaves the record as it is, so the status tested next is the one present after
        // RunLogin.
        myZetCardVerify(record, CardTypeForInitPINData());
        if (record.verifyStatus == 0x9000)
            return;
        // 0x6983 ends the attempts with ckeFunctionCancelled; any status other than this and
        // 0x9000 shows the failure message and starts another round.
        dialogs.zetLoginCleanup(record);
        if (record.verifyStatus == 0x6983) {
            dialogs.zetVerifyError();
            throw ckeFunctionCancelled();
        }
        dialogs.zetVerifyFailedError();
    }
}

// ---- the ticket blob of the current login ----

void CBaseToken::GetBioTicket(unsigned char* data, unsigned long* len)
{
    if (!m_slot.TokenPresent())
        throw ckeTokenNotPresent();
    // On entry *len is the size of the caller's buffer, and the full 72 bytes are required even if
    // the blob turns out shorter. On success it becomes the number of bytes written.
    if (data == nullptr || len == nullptr || *len < kTicketBlobMax)
        throw ckeArgumentsBad();
    // Tickets are the user's credentials: handed out only while the user is logged in, so that
    // neither the SO's secret nor its ticket ever leaves as a user ticket.
    if (m_loginUser != TOKEN_LOGIN_USER)
        throw ckeUserNotLoggedIn();
    OSServices::WipedBytes blob(kTicketBlobMax, 0);
    size_t at = 0;
    blob[at++] = 0xFF;
    blob[at++] = 0;
    // Appends tag, length and value and moves the write position on. It makes no bounds check, so
    // the elements must fit the 72 bytes together.
    auto element = [&](unsigned char tag, const unsigned char* value, unsigned int length) {
        blob[at++] = tag;
        blob[at++] = static_cast<unsigned char>(length);
        std::memcpy(blob.data() + at, value, length);
        at += length;
    };
    const CredentialBuffer& pinTicket = m_credentials[CRED_USER_PIN_TICKET];
    const CredentialBuffer& userPin = m_credentials[CRED_USER_PIN];
    // A ticket already held is handed out without using the card. A held PIN is turned into a
    // ticket first, so the PIN itself never enters the blob; that new ticket is not kept in the
    // credentials.
    if (pinTicket.length != 0) {
        element(0x80, pinTicket.data, pinTicket.length);
    } else if (userPin.length != 0) {
        OSServices::WipedBytes fresh(24, 0);
        unsigned int freshLength = 24;
        // The verification this costs is taken back before the transaction ends.
        BeginTransaction(nullptr, false, false);
        try {
            m_pCardAPI->SecureVerifyPINAndGetTicket(KeyObject(FID_USER_PIN),
                                                    const_cast<unsigned char*>(userPin.data),
                                                    userPin.length, fresh.data(), &freshLength);
        } catch (...) {
            try {
                EndTransaction(nullptr, true);
            } catch (...) {
            }
            throw;
        }
        EndTransaction(nullptr, true);
        element(0x80, fresh.data(), freshLength);
    }
    const CredentialBuffer& bio = m_credentials[CRED_BIO_TICKET];
    if (bio.length != 0)
        element(0x90, bio.data, bio.length);
    const CredentialBuffer& pad = m_credentials[CRED_PINPAD_TICKET];
    if (pad.length != 0)
        element(0xA0, pad.data, pad.length);
    // The length byte leaves out the two header bytes: with a single 20-byte ticket the position
    // is 2 + 22 = 24 and the byte is 22.
    blob[1] = static_cast<unsigned char>(at - 2);
    // The caller's buffer is written here for the first time, so an earlier failure leaves it and
    // *len untouched.
    std::memcpy(data, blob.data(), at);
    *len = at;
}

// ---- the signature PIN around one signature ----

void CBaseToken::VerifySignaturePin()
{
    if (!IsDSSupported())
        return;
    CredentialBuffer& pin = m_credentials[CRED_DS_PIN];
    CredentialBuffer& ticket = m_credentials[CRED_DS_TICKET];
    if (pin.length == 0 && ticket.length == 0)
        throw ckeUserNotLoggedIn();
    // Secure messaging is not ended here, not even on failure; ClearSignaturePin does that after
    // the signature. It starts outside the try block, so a failure to start it keeps the
    // credentials.
    m_pCardAPI->StartSecureMessaging();
    try {
        IFID& dsPin = KeyObject(FID_DS_PIN);
        // The PIN is preferred to the ticket. When the ticket is used, the derived one replaces it
        // for the next signature.
        if (pin.length != 0) {
            m_pCardAPI->VerifyPIN(dsPin, pin.data, pin.length);
        } else {
            unsigned int length = ticket.length;
            m_pCardAPI->VerifyAndDeriveTicket(dsPin, pin.data, 0, ticket.data, &length, true, true,
                                              m_dsPinFreshness);
            ticket.length = length;
        }
    } catch (...) {
        // After a failed verification both credentials go, so the next signature stops with
        // ckeUserNotLoggedIn instead of presenting the same PIN again.
        m_credentials.Clear(CRED_DS_PIN);
        m_credentials.Clear(CRED_DS_TICKET);
        throw;
    }
}

// Every step runs; the first failure is reported after the last.
void CBaseToken::ClearSignaturePin()
{
    m_signaturePinDialogOpened = 0;
    std::exception_ptr first;
    try {
        m_pCardAPI->EndSecureMessaging();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        if (IsDSSupported()) {
            // The inner try block keeps a failed reset on the card from skipping the clearing of
            // the credentials below.
            try {
                m_pCardAPI->InvalidatePINByFID2(2, KeyObject(FID_DS_PIN));
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
            // Policy 0 drops the PIN and its ticket after one signature, so the next needs them
            // entered anew; other values keep them for VerifySignaturePin.
            if (OSServices::GetDSVerificationPolicy() == 0) {
                m_credentials.Clear(CRED_DS_PIN);
                m_credentials.Clear(CRED_DS_TICKET);
            }
        }
    } catch (...) {
        if (!first)
            first = std::current_exception();
    }
    // If ending secure messaging and resetting the PIN both fail, the caller sees the secure
    // messaging error, since later ones do not replace it.
    if (first)
        std::rethrow_exception(first);
}
