// CBaseToken: login preparation and the user logins (PIN, dialog, biometric, ticket blob, the
// context-specific DS PIN).
//
// A login verifies on the card, keeps the login material in the credential buffers and clears the
// card's security state again; every later verified card transaction proves the login anew from
// that material (VerifyToken) and clears it at its end.
#include <string.h>

#include <cstring>

#include "crypto/CryptoRSA.h"
#include "pindialog/pkcsPinDialog.h"
#include "services/EnvServices.h"
#include "services/OSServices.h"
#include "services/WipedBytes.h"
#include "token/BaseToken.h"
#include "token/ISession.h"
#include "token/ISharedMemory.h"
#include "token/ISlot.h"
#include "token/LoginTransaction.h"
#include "token/PinDialogBinding.h"
#include "token/TicketBlob.h"

namespace {

// The PIN pad ticket is proven to the card with this length, and a biometric ticket in a blob is
// refused unless it has exactly this length.
constexpr unsigned int kTicketLength = 20;

// A state of 0 means no attempts are left. A user who needs both proofs is locked as soon as one
// of them is used up; a user who may choose is locked when both are. With PIN state 0 and
// biometric state 3, PIN_AND_BIOMETRIC is locked and PIN_OR_BIOMETRIC is not. An unknown type
// counts as not locked.
bool PinLockedFor(unsigned char type, unsigned char pinState, unsigned char bioState)
{
    switch (type) {
    case CBaseToken::KEY_TYPE_PIN:
        return pinState == 0;
    case CBaseToken::KEY_TYPE_BIOMETRIC:
        return bioState == 0;
    case CBaseToken::KEY_TYPE_PIN_AND_BIOMETRIC:
        return pinState == 0 || bioState == 0;
    case CBaseToken::KEY_TYPE_PIN_OR_BIOMETRIC:
        return pinState == 0 && bioState == 0;
    default:
        return false;
    }
}

// The dialog type of a "PIN or biometric" user from the card's own type and the two states.
unsigned char EitherType(unsigned char cardType, unsigned char pinState, unsigned char bioState)
{
    // The biometric side is used up, so the PIN has to serve. That fails if the card takes
    // biometrics alone or the PIN is used up too. For a card type of PIN_OR_BIOMETRIC, states 3
    // and 0 give KEY_TYPE_PIN, and states 0 and 0 throw.
    if (cardType != CBaseToken::KEY_TYPE_PIN && bioState == 0) {
        if (cardType == CBaseToken::KEY_TYPE_BIOMETRIC || pinState == 0)
            throw ckePinLocked();
        return CBaseToken::KEY_TYPE_PIN;
    }
    // The mirror case: the PIN is used up and the finger has to serve, unless the card takes the
    // PIN alone.
    if (cardType != CBaseToken::KEY_TYPE_BIOMETRIC && pinState == 0) {
        if (cardType == CBaseToken::KEY_TYPE_PIN || bioState == 0)
            throw ckePinLocked();
        return CBaseToken::KEY_TYPE_BIOMETRIC;
    }
    // No proof the card accepts is used up, so the card's own type stands.
    return cardType;
}

// Compares the login state with the PKCS#11 user type directly, so TOKEN_LOGIN_SO and
// TOKEN_LOGIN_USER must keep the values of CKU_SO and CKU_USER. A state that is neither of the two
// passes. sameAccepted lets a second login of the same user through, but a different user is
// refused either way.
void CheckLoginState(unsigned long state, unsigned long userType, bool sameAccepted)
{
    if (state != TOKEN_LOGIN_SO && state != TOKEN_LOGIN_USER)
        return;
    if (state != userType)
        throw ckeUserAnotherAlreadyLoggedIn();
    if (!sameAccepted)
        throw ckeUserAlreadyLoggedIn();
}

} // namespace

// ---- login preparation ----

void CBaseToken::PreLogin(unsigned long userType, unsigned char* pin, unsigned long,
                          zetVerifyData& record, bool& showDialog)
{
    PrepareLogin(userType, pin, record, showDialog, false);
}

// Prepares a repeated login: the same user may already be logged in, and the context-specific user
// is refused.
void CBaseToken::PreLogin2(unsigned long userType, unsigned char* pin, unsigned long,
                           zetVerifyData& record, bool& showDialog)
{
    PrepareLogin(userType, pin, record, showDialog, true);
}

// Common part of both preparations. It refuses a login that cannot succeed before a dialog opens,
// then fills the record the dialog works from. The later login call reads its answers from the
// same record.
void CBaseToken::PrepareLogin(unsigned long userType, unsigned char* pin, zetVerifyData& record,
                              bool& showDialog, bool second)
{
    CheckForTokenAccessibility();
    CLoginLocks locks(*this);
    // The dialog is shown by default; PrepareUserLogin alone may turn it off, when cached tickets
    // can replace it.
    showDialog = true;
    if (userType > CKU_CONTEXT_SPECIFIC || (second && userType == CKU_CONTEXT_SPECIFIC))
        throw ckeArgumentsBad();
    // The context-specific user is asked for on top of a normal login. Checked here, a logged-in
    // user would make it fail as another user being logged in.
    if (userType != CKU_CONTEXT_SPECIFIC)
        CheckLoginState(m_loginUser, userType, second);
    if (userType == CKU_SO) {
        if (!second)
            m_soPinIsChalResp = 0;
        // PKCS#11 does not let the security officer log in while a read-only session is open.
        if (FindIf_NoLock(m_sessions, IsReadOnlySession) != nullptr)
            throw ckeSessionReadOnlyExists();
    }
    if (userType == CKU_USER) {
        if (second) {
            // A first login sets these two fields in PrepareUserLogin instead.
            record.hidePIN = false;
            record.dsVerificationPolicy =
                static_cast<unsigned char>(OSServices::GetDSVerificationPolicy());
        }
        RequireUserPinInitialized(true);
    }
    record.hCard = GetPCSCCardHandle();
    record.hContext = GetPCSCCardContext();
    if (m_pHostRSA == nullptr)
        throw ckeGeneralError();
    // The dialog receives the public half of the host key, and UserLogin deciphers the returned
    // tickets with the same m_pHostRSA. The key must therefore stay the same between preparation
    // and login. modLen and expLen carry the buffer sizes into the calls.
    record.modLen = sizeof record.mod;
    m_pHostRSA->GetModulus(record.mod, &record.modLen);
    record.expLen = sizeof record.exp;
    m_pHostRSA->GetPubExp(record.exp, &record.expLen);
    FillDialogRecord(record);

    if (userType == CKU_USER) {
        PrepareUserLogin(pin, record, showDialog, second);
        return;
    }
    // The security officer needs nothing beyond the common fields.
    if (userType != CKU_CONTEXT_SPECIFIC)
        return;
    // The signature PIN: its state read in a transaction of its own (the token lock is held).
    unsigned char remaining = 0;
    CLoginTransaction tx(*this);
    m_pCardAPI->GetDSPINRemainingAttempts(remaining);
    // Closed before the counter is judged, so that a locked PIN is reported after the transaction
    // has ended normally.
    tx.Close();
    if (remaining == 0)
        throw ckeZetDSPinIsLocked();
    record.pinType = KEY_TYPE_PIN;
    record.signInit = OSServices::AtomicRead(&m_signingOperations) != 0;
    record.slotID = m_slot.Id();
    record.p11UserType = 3;
    const long policy = OSServices::GetDSVerificationPolicy();
    // Policy 0 drops the buffered signature PIN and its ticket. hidePIN below then comes out
    // false, and ContextSpecificLogin has to be given the PIN again.
    if (policy == 0) {
        m_credentials.Clear(CRED_DS_PIN);
        m_credentials.Clear(CRED_DS_TICKET);
    }
    // True when a PIN or ticket from an earlier login is still buffered. ContextSpecificLogin then
    // takes nothing from the record and leaves the buffers as they are.
    record.hidePIN =
        m_credentials[CRED_DS_PIN].length != 0 || m_credentials[CRED_DS_TICKET].length != 0;
    record.dsVerificationPolicy = static_cast<unsigned char>(policy);
    m_signaturePinDialogOpened = 1;
}

// Reads what the dialog needs from the card in one transaction, then decides whether a dialog is
// needed at all. With a PIN from the caller the dialog fields are skipped, and what remains is
// mainly the check for a locked PIN.
void CBaseToken::PrepareUserLogin(unsigned char* pin, zetVerifyData& record, bool& showDialog,
                                  bool second)
{
    if (!second) {
        record.hidePIN = false;
        record.dsVerificationPolicy =
            static_cast<unsigned char>(OSServices::GetDSVerificationPolicy());
    }
    const unsigned char type = m_userKeyType;
    // Attempts left: index 0 is the PIN, index 1 the biometric side.
    unsigned char states[2] = {0, 0};
    unsigned char cardType = type;
    {
        CLoginTransaction tx(*this);
        // The card's own type is needed just for a user who may choose; EitherType narrows it down
        // below.
        if (pin == nullptr && type == KEY_TYPE_PIN_OR_BIOMETRIC)
            cardType = GetCardVerificationType(false);
        m_pCardAPI->GetUserPINRemainingAttempts(states, 2);
        if (pin == nullptr && type != KEY_TYPE_PIN) {
            bool enrolled[MAX_FINGERS] = {};
            m_pCardAPI->GetFinger(enrolled);
            for (int i = 0; i < MAX_FINGERS; ++i) {
                record.fingers[i] = enrolled[i];
                // Zeroed for each finger, so that one that is not enrolled shows no template.
                record.public_template_size[i] = 0;
                if (!enrolled[i])
                    continue;
                // Goes in as the room in the template buffer; the value after the call is kept as
                // the template's size.
                unsigned int size = PUBLIC_TEMPL_SIZE;
                m_pCardAPI->GetBiometricKeyPublicData(static_cast<unsigned char>(i),
                                                      record.public_template[i], &size);
                record.public_template_size[i] = size;
            }
            record.selectedFinger = m_dataBase.GetDefaultFinger();
        }
        if (pin == nullptr) {
            const unsigned int period = LoginPeriodMinutes();
            // A first login looks for a cached biometric ticket just when logins have no time
            // limit and the shared time has not elapsed. A repeated one also does so within a
            // running limit: with a period of 10 minutes not yet elapsed, the second login looks
            // and the first does not.
            const bool take = second ? (period == 0 || !SharedMemoryTimeElapsed(true))
                                     : (period == 0 && !SharedMemoryTimeElapsed(true));
            if (take) {
                // The shared memory is locked while it is read. Without one, bioTicketInSM keeps
                // the value it had.
                if (ISharedMemory* reader = m_slot.SharedMemory()) {
                    CLocker hold(*reader);
                    record.bioTicketInSM = reader->GetBioTicketLen() != 0;
                }
            }
        }
        tx.Close();
    }
    // This judges the configured type, so a user who may choose passes here with one proof left.
    // EitherType then picks that proof.
    if (PinLockedFor(type, states[0], states[1]))
        throw ckePinLocked();
    if (pin == nullptr) {
        record.isSO = false;
        record.pinType =
            type == KEY_TYPE_PIN_OR_BIOMETRIC ? EitherType(cardType, states[0], states[1]) : type;
        record.slotID = m_slot.Id();
        // With ticket caching on, the dialog is skipped when shared memory holds what the type
        // needs. If there is a PIN ticket but no biometric one, PIN_AND_BIOMETRIC still shows the
        // dialog and PIN_OR_BIOMETRIC does not.
        if (OSServices::UseCachedBioTicket()) {
            if (ISharedMemory* reader = m_slot.SharedMemory()) {
                CLocker hold(*reader);
                const bool pinTicket = reader->GetUserPinTicketLen() != 0;
                const bool bioTicket = reader->GetBioTicketLen() != 0;
                switch (record.pinType) {
                case KEY_TYPE_PIN:
                    showDialog = !pinTicket;
                    break;
                case KEY_TYPE_BIOMETRIC:
                    showDialog = !bioTicket;
                    break;
                case KEY_TYPE_PIN_AND_BIOMETRIC:
                    showDialog = !(pinTicket && bioTicket);
                    break;
                case KEY_TYPE_PIN_OR_BIOMETRIC:
                    showDialog = !(pinTicket || bioTicket);
                    break;
                default:
                    break;
                }
            }
        }
    }
    // An elapsed login period overrides the cached tickets. This must stay behind the ticket
    // check, which would otherwise switch the dialog off again.
    if ((pin == nullptr && OSServices::UseCachedBioTicket()) || second) {
        if (LoginPeriodMinutes() != 0 && SharedMemoryTimeElapsed(true))
            showDialog = true;
    }
    // A type that cannot do without a finger needs at least one enrolled. PIN_OR_BIOMETRIC is not
    // tested, because the PIN can still serve there. The finger list was filled in the transaction
    // above for these types.
    if (!second && pin == nullptr &&
        (record.pinType == KEY_TYPE_BIOMETRIC || record.pinType == KEY_TYPE_PIN_AND_BIOMETRIC)) {
        bool any = false;
        for (bool f : record.fingers)
            any = any || f;
        if (!any)
            throw ckeUserPinNotInitialized();
    }
}

// ---- the user logins ----

void CBaseToken::LoginAsUser(unsigned long userType, unsigned char* pin, unsigned long len,
                             zetVerifyData& record)
{
    if (userType == CKU_CONTEXT_SPECIFIC) {
        ContextSpecificLogin(pin, len, record);
        return;
    }
    if (userType != CKU_USER) {
        // Runs first, so that an error with the token itself is reported ahead of the bad
        // argument.
        CheckForTokenAccessibility();
        throw ckeArgumentsBad();
    }
    UserLogin(pin, len, record, false);
}

// The repeated login: a user who is already logged in is accepted and verified again.
void CBaseToken::LoginAsUser2(unsigned long userType, unsigned char* pin, unsigned long len,
                              zetVerifyData& record)
{
    if (userType != CKU_USER) {
        CheckForTokenAccessibility();
        throw ckeArgumentsBad();
    }
    UserLogin(pin, len, record, true);
}

// Puts the signature PIN, from the caller or from the dialog record, into its credential buffer
// for the signature that follows. If a step fails, both signature buffers are emptied and the
// running signature is ended, so a retry starts from nothing.
void CBaseToken::ContextSpecificLogin(unsigned char* pin, unsigned long len, zetVerifyData& record)
{
    CheckForTokenAccessibility();
    CLoginLocks locks(*this);
    // Created unopened and opened inside the try block, so that a failure to open goes through the
    // same cleanup as the later steps.
    CLoginTransaction tx(*this, false);
    try {
        tx.Open();
        if (pin != nullptr) {
            if (len > sizeof m_credentials[CRED_DS_PIN].data)
                throw ckePinLenRange();
            // The old ticket must not outlive the PIN it replaced; the length was checked first,
            // so a PIN that is too long is refused before the buffers are changed here.
            m_credentials.Clear(CRED_DS_TICKET);
            m_credentials.Set(CRED_DS_PIN, pin, len);
            // With no PIN from the caller and hidePIN set, neither branch runs and the material
            // buffered earlier is used again.
            ReadPinFreshness(m_dsPinFreshness);
        } else if (!record.hidePIN) {
            // The size is signed. Zero and negative values are refused before the cast to unsigned
            // below could turn them into a huge length.
            if (record.pin_data_size <= 0)
                throw ckeFunctionFailed();
            if (record.pin_data_size > static_cast<long>(sizeof m_credentials[CRED_DS_PIN].data))
                throw ckePinLenRange();
            m_credentials.Clear(CRED_DS_TICKET);
            m_credentials.Set(CRED_DS_PIN, record.pin_data,
                              static_cast<unsigned long>(record.pin_data_size));
            ReadPinFreshness(m_dsPinFreshness);
        }
        tx.Close();
    } catch (const ckExcept& e) {
        m_credentials.Clear(CRED_DS_TICKET);
        m_credentials.Clear(CRED_DS_PIN);
        // An error from ending the signature is swallowed, so that the caller gets the original
        // one and the rest of the cleanup still runs.
        try {
            SignFinish();
        } catch (...) {
        }
        tx.Abandon();
        if (pin == nullptr) {
            CPinDialogBinding dialogs;
            dialogs.zetLoginCleanup(record);
        }
        // The general locked code is replaced by the signature PIN's own, so the caller can tell
        // which PIN is locked.
        if (e.code == CKR_PIN_LOCKED)
            throw ckeZetDSPinIsLocked();
        throw;
    }
}

// Bookkeeping common to the user logins. Both callers run it inside their transaction, after the
// card has accepted the proof and before InvalidatePIN, so the recovery of private objects still
// finds the user verified.
void CBaseToken::AfterUserVerification()
{
    m_timeLimitedLogin = 0;
    // A period of 0 means no time limit; the flag then stays 0 and no start time is taken.
    m_loginValidity = LoginPeriodMinutes();
    if (m_loginValidity != 0) {
        m_timeLimitedLogin = 1;
        OSServices::GetTheCurrentTime(&m_loginTime);
    }
    ReadPinFreshness(m_userPinFreshness);
    // Object updates another process left unfinished; the object layer that completes them is
    // not built on every branch, and a recovery it cannot offer leaves nothing to recover.
    try {
        RecoverPrivateObjectUpdating();
    } catch (const ckeFunctionNotSupported&) {
    }
    // The reader's lock is held for the whole recovery.
    if (ISharedMemory* reader = m_slot.SharedMemory()) {
        CLocker hold(*reader);
        try {
            RecoverKorvelObjectUpdating();
        } catch (const ckeFunctionNotSupported&) {
        }
    }
    // An expired PIN is recorded and does not make the login fail.
    m_userPinExpired = m_dataBase.UserPINHasExpired(m_userKeyType) ? 1 : 0;
}

// Logs the user in with the caller's PIN or, if pin is null, with what the dialog left in the
// record. The proof goes to the card first; session states and m_loginUser change after that has
// succeeded. The inner catch undoes the card side, the outer one reports to the dialog.
void CBaseToken::UserLogin(unsigned char* pin, unsigned long len, zetVerifyData& record, bool again)
{
    const bool fromDialog = pin == nullptr;
    CPinDialogBinding dialogs;
    // Stays 0 until the requested type is accepted. The outer catch reads it, so an earlier
    // failure is not reported as a biometric one.
    unsigned char type = 0;
    bool changeAsked = false;
    try {
        CheckForTokenAccessibility();
        CLoginLocks locks(*this);
        const unsigned long before = m_loginUser;
        CheckLoginState(before, CKU_USER, again);
        RequireUserPinInitialized(false);
        // A PIN from the caller counts as KEY_TYPE_PIN whatever the user's type is.
        // PIN_OR_BIOMETRIC is refused here: by now the choice must have been narrowed to one of
        // the three types.
        const int requested = fromDialog ? record.pinType : static_cast<int>(KEY_TYPE_PIN);
        if (requested != KEY_TYPE_PIN && requested != KEY_TYPE_BIOMETRIC &&
            requested != KEY_TYPE_PIN_AND_BIOMETRIC)
            throw ckeFunctionFailed();
        type = static_cast<unsigned char>(requested);
        const bool biometric = type != KEY_TYPE_PIN;
        // The PIN is checked against the buffer before anything reaches the card.
        if (type != KEY_TYPE_BIOMETRIC) {
            const long size = fromDialog ? record.pin_data_size : static_cast<long>(len);
            // In PIN pad mode the code below uses a ticket in place of pin_data, so there is no
            // PIN size to check.
            if (!fromDialog || record.pinPadMode == 0) {
                if (fromDialog && size <= 0)
                    throw ckeFunctionFailed();
                if (size > static_cast<long>(sizeof m_credentials[CRED_USER_PIN].data))
                    throw ckePinLenRange();
            }
        }
        if (biometric) {
            myZetCardVerify(record, CardTypeForInitPINData());
            const unsigned short sw = record.verifyStatus;
            // ISO 7816 status words: 0x6983 is a blocked method, and 0x63C0 to 0x63CF is a failed
            // check with the tries left in the last digit, so 0x63C2 leaves two. 0x6985 and 0x6300
            // are reported as a wrong PIN too. Anything else but 0x9000 is a general failure.
            if (sw == 0x6983)
                throw ckePinLocked();
            if (sw == 0x6985 || sw == 0x6300 || (sw >= 0x63C0 && sw <= 0x63CF))
                throw ckePinIncorrect();
            if (sw != 0x9000)
                throw ckeFunctionFailed();
            m_credentials.Decipher(CRED_BIO_TICKET, m_pHostRSA, record.verifyTicket,
                                   record.verifyTicketLen);
            // The chosen finger is stored in a short transaction of its own, finished before the
            // one that proves the login.
            CLoginTransaction tx(*this);
            m_dataBase.SetDefaultFinger(record.selectedFinger);
            tx.Close();
        }
        {
            CLoginTransaction tx(*this);
            try {
                IFID& userPin = KeyObject(FID_USER_PIN);
                if (type != KEY_TYPE_BIOMETRIC) {
                    if (!fromDialog) {
                        // The ticket of an earlier login goes before the new PIN is tried. The PIN
                        // itself is buffered after the card has accepted it, so a refused one does
                        // not become login material.
                        m_credentials.Clear(CRED_USER_PIN_TICKET);
                        m_pCardAPI->SecureVerifyPIN(userPin, pin, len);
                        m_credentials.Set(CRED_USER_PIN, pin, len);
                    } else if (record.pinPadMode == 0) {
                        const unsigned long size = static_cast<unsigned long>(record.pin_data_size);
                        m_credentials.Clear(CRED_USER_PIN_TICKET);
                        m_pCardAPI->SecureVerifyPIN(userPin, record.pin_data, size);
                        m_credentials.Set(CRED_USER_PIN, record.pin_data, size);
                    } else {
                        // The PIN does not reach this code in PIN pad mode. The dialog's ticket,
                        // enciphered for the host key, is proven to the card in its place.
                        m_credentials.Decipher(CRED_PINPAD_TICKET, m_pHostRSA,
                                               record.verifyPinPadTicket,
                                               record.verifyPinPadTicketLen);
                        m_pCardAPI->VerifyTicket(userPin, m_credentials[CRED_PINPAD_TICKET].data,
                                                 kTicketLength);
                    }
                }
                // The dialog's word is not enough: the biometric ticket is proven to the card
                // before the login state changes.
                if (biometric)
                    m_pCardAPI->VerifyBioTicket(KeyObject(FID_COMPOSITE_USER_KEY),
                                                m_credentials[CRED_BIO_TICKET].data,
                                                m_credentials[CRED_BIO_TICKET].length);
                AfterUserVerification();
                // With synchronisation on, the user PIN also becomes the signature PIN, which
                // saves asking for it at the first signature. Policy 0 is left out because
                // PrepareLogin would drop the copy anyway, and a purely biometric login has no PIN
                // to copy.
                if (IsDSSupported() && OSServices::GetDSSynchOption() == 1 &&
                    type != KEY_TYPE_BIOMETRIC && OSServices::GetDSVerificationPolicy() != 0) {
                    m_credentials.Clear(CRED_DS_TICKET);
                    m_credentials.Set(CRED_DS_PIN, m_credentials[CRED_USER_PIN].data,
                                      m_credentials[CRED_USER_PIN].length);
                    ReadPinFreshness(m_dsPinFreshness);
                }
                m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER);
                tx.Close();
            } catch (...) {
                // Rethrown to the outer catch, which does the reporting and the dialog cleanup.
                VerificationCleanUp(false);
                tx.Abandon();
                throw;
            }
        }
        if (biometric && !again)
            OSServices::reportReg(true);
        // A repeated login of a user who was already logged in leaves the sessions as they are. If
        // nobody was logged in, it moves them to the user states like a first one.
        if (!again || before == TOKEN_LOGIN_NOBODY)
            SetSessionStatesNoLock(CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS);
        m_loginUser = TOKEN_LOGIN_USER;
        if (!again)
            m_soPinIsChalResp = 0;
        // Noted here and acted on after the try block, when the login locks have been released.
        changeAsked = fromDialog && record.status == PB_STATUS_OK_CHANGE;
    } catch (...) {
        if ((type == KEY_TYPE_BIOMETRIC || type == KEY_TYPE_PIN_AND_BIOMETRIC) && !again)
            OSServices::reportReg(false);
        if (fromDialog)
            dialogs.zetLoginCleanup(record);
        throw;
    }
    if (!changeAsked)
        return;
    // The user asked in the dialog to change the PIN; the login stands whatever the change does.
    try {
        SetPIN(record.pin_data, static_cast<unsigned long>(record.pin_data_size), nullptr, 0);
    } catch (...) {
        dialogs.zetSetPinError();
    }
}

// Logs in with a blob of ready-made proofs and without a dialog. A biometric ticket is proven in a
// transaction of its own, a user ticket in a second one, which also does the common bookkeeping.
// verificationType has a say just in whether the signature PIN follows the user PIN.
void CBaseToken::LoginAsUserWithTicket(int verificationType, unsigned char* data,
                                       unsigned long dataLen)
{
    CheckForTokenAccessibility();
    CLoginLocks locks(*this);
    CheckLoginState(m_loginUser, CKU_USER, false);
    RequireUserPinInitialized(false);

    const CTicketBlob blob = CTicketBlob::Parse(data, dataLen);
    using Element = CTicketBlob::Element;
    const Element& pinElement = blob.elements[CTicketBlob::PIN];
    const Element& ticketElement = blob.elements[CTicketBlob::USER_TICKET];
    const Element& bioElement = blob.elements[CTicketBlob::BIO_TICKET];
    const Element& padElement = blob.elements[CTicketBlob::PINPAD_TICKET];
    // Both lengths are checked against the credential buffers before a credential is changed.
    if (pinElement.present && pinElement.length > sizeof m_credentials[CRED_USER_PIN].data)
        throw ckePinLenRange();
    if (ticketElement.present &&
        ticketElement.length > sizeof m_credentials[CRED_USER_PIN_TICKET].data)
        throw ckeArgumentsBad();

    bool verified = false;
    if (bioElement.present) {
        if (bioElement.length != kTicketLength) {
            m_credentials.Clear(CRED_BIO_TICKET);
            throw ckeGeneralError();
        }
        m_credentials.Set(CRED_BIO_TICKET, bioElement.value, kTicketLength);
        try {
            CLoginTransaction tx(*this);
            m_pCardAPI->VerifyBioTicket(KeyObject(FID_COMPOSITE_USER_KEY),
                                        m_credentials[CRED_BIO_TICKET].data, kTicketLength);
            tx.Close();
        } catch (...) {
            // A refused ticket must not stay behind as login material for later transactions.
            m_credentials.Clear(CRED_BIO_TICKET);
            throw;
        }
        verified = true;
    }
    CLoginTransaction tx(*this);
    try {
        // The two tickets are alternatives for the same PIN, so a blob with both is refused.
        if (ticketElement.present && padElement.present)
            throw ckeFunctionFailed();
        if (ticketElement.present) {
            OSServices::WipedBytes ticket(24, 0);
            std::memcpy(ticket.data(), ticketElement.value, ticketElement.length);
            unsigned int ticketLength = static_cast<unsigned int>(ticketElement.length);
            OSServices::WipedBytes pinValue(pinElement.value, pinElement.value + pinElement.length);
            m_pCardAPI->VerifyAndDeriveTicket(
                KeyObject(FID_USER_PIN), pinElement.present ? pinValue.data() : nullptr,
                pinElement.present ? static_cast<unsigned int>(pinElement.length) : 0,
                ticket.data(), &ticketLength, false, false, 0);
            // The ticket and length as they stand after the card call are buffered, not the blob's
            // element.
            m_credentials.Set(CRED_USER_PIN_TICKET, ticket.data(), ticketLength);
            if (pinElement.present)
                m_credentials.Set(CRED_USER_PIN, pinElement.value, pinElement.length);
            verified = true;
        }
        // Without a biometric or user ticket nothing has been proven to the card. A blob holding
        // just a PIN therefore ends here.
        if (!verified)
            throw ckeArgumentsBad();
        AfterUserVerification();
        // As in UserLogin, but a login by ticket may have brought no PIN, so the buffer must also
        // hold one.
        if (IsDSSupported() && OSServices::GetDSSynchOption() == 1 &&
            verificationType != KEY_TYPE_BIOMETRIC && OSServices::GetDSVerificationPolicy() != 0 &&
            m_credentials[CRED_USER_PIN].length != 0) {
            m_credentials.Set(CRED_DS_PIN, m_credentials[CRED_USER_PIN].data,
                              m_credentials[CRED_USER_PIN].length);
            IBaseCardAPI::CSecureMessaging sm(*m_pCardAPI);
            unsigned int dsLength = 24;
            m_credentials.Clear(CRED_DS_TICKET);
            m_pCardAPI->VerifyPINAndGetTicket(
                KeyObject(FID_DS_PIN), m_credentials[CRED_DS_PIN].data,
                m_credentials[CRED_DS_PIN].length, m_credentials[CRED_DS_TICKET].data, &dsLength);
            // The card call writes the ticket straight into the buffer, bypassing Set, so the
            // length has to be stored by hand. The buffer is cleared beforehand, because clearing
            // it afterwards would lose the ticket.
            m_credentials[CRED_DS_TICKET].length = dsLength;
            ReadPinFreshness(m_dsPinFreshness);
        }
        m_pCardAPI->InvalidatePIN(TOKEN_LOGIN_USER);
        tx.Close();
    } catch (...) {
        VerificationCleanUp(false);
        // The signature buffers may have been filled just before the failure, so they are emptied
        // along with the user's.
        m_credentials.Clear(CRED_DS_PIN);
        m_credentials.Clear(CRED_DS_TICKET);
        tx.Abandon();
        throw;
    }
    // Reached after each card step has succeeded, so sessions do not show a user the card has
    // refused.
    SetSessionStatesNoLock(CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS);
    m_loginUser = TOKEN_LOGIN_USER;
    m_soPinIsChalResp = 0;
}
