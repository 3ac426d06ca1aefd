#pragma once
// The PIN dialog records: the request that a caller hands to a PIN dialog and the answer the
// dialog writes back into the same record. The token library, the PIN dialog library and the PIN
// tool all compile this one declaration, and the records cross library boundaries by reference,
// so the field order and types below are binding for every one of them: natural alignment of the
// platform, no packing. The caller owns a record (creates, passes by reference, frees it); a
// dialog keeps the reference only while it runs and allocates nothing in it.
//
// Text arrays hold 8-bit characters. A PIN is written as the low 8 bits of each UTF-16 code unit
// of the typed text followed by one zero byte inside the array; a size field beside such an array
// counts the bytes without that zero byte. An array's width is its limit (a 64-byte field holds at
// most 63 characters and the zero byte). A label is read as Latin-1 text up to its first zero
// byte, never beyond its 32 bytes.
//
// This header includes nothing of the project.
#include <cstddef>

// Outcome of a dialog, the values of the status fields.
enum E_PB_STATUS {
    PB_STATUS_OK = 0,        // the answer fields are filled
    PB_STATUS_ABORT = 1,     // cancelled, closed or hidden; no answer
    PB_STATUS_FAIL = 2,      // no dialog was shown (set by the caller before the call)
    PB_STATUS_OK_CHANGE = 3, // PIN entered, and the user asks to change it afterwards
    PB_STATUS_REMOVED = 4,   // the card was removed while the dialog was open; no answer
    PB_STATUS_BLOCK = 5,
    PB_STATUS_BAD_PIN = 6,
};

static const int MAX_FINGERS = 10;          // entries of fingers and of the public templates
static const int PUBLIC_TEMPL_SIZE = 10000; // bytes of each public template buffer
static const int NEEDED_QUALITY = 51;
static const int MIN_VER_TIMEOUT = 15000;
static const int MAX_VER_TIMEOUT = 3600000;

// PIN verification and challenge/response of a login. "In" fields are read by the dialogs, "out"
// fields written; the others are carried for the token library.
struct zetVerifyData {
    unsigned char** public_template;        // MAX_FINGERS buffers of PUBLIC_TEMPL_SIZE, the owner's
    unsigned char pin_data[64];             // out: the typed PIN, zero byte after it
    unsigned char label_data[32];           // in: token label shown by the dialog
    long public_template_size[10];          // length of each public template
    long pin_data_size;                     // out: PIN bytes in pin_data
    long label_size;                        // label bytes (the dialogs stop at the first zero)
    int pinType;                            // in, rewritten: 2 challenge/response, 3 biometric
                                            // only, 4 and 5 PIN with biometric, else a typed PIN
    bool isSO;                              // in: the administrator PIN is asked for
    int status;                             // out: E_PB_STATUS; the caller may preset it
    unsigned long slotID;                   // in: PKCS#11 slot of the card
    bool fingers[10];                       // biometric: one flag per finger
    unsigned char selectedFinger;           // biometric: the finger chosen
    unsigned char resp_data[64];            // out: challenge/response answer, zero byte after it
    long resp_data_size;                    // out: answer bytes
    unsigned char chal_data[64];            // in: the challenge; out: its hexadecimal text
    long chal_data_size;                    // in: challenge bytes (8); out: text length (16)
    unsigned char reader_name[64];          // name of the reader
    long long hPubBir;                      // biometric: public record handle
    long long hPrivBir;                     // biometric: private record handle
    bool bioTicketInSM;                     // biometric: a ticket is held in shared memory
    void* cardWindow;                       // card window of the caller
    int p11UserType;                        // in: PKCS#11 user type of the request
    bool hidePIN;                           // in: the PIN is already known, none is asked for
    unsigned char dsVerificationPolicy;     // digital-signature verification policy
    bool signInit;                          // a signing operation has been initialised
    unsigned char verifyTicket[1024];       // ticket of a verification
    unsigned int verifyTicketLen;           // its length
    unsigned char mod[1024];                // RSA modulus
    unsigned int modLen;                    // its length
    unsigned char exp[8];                   // RSA public exponent
    unsigned int expLen;                    // its length
    long sn_len;                            // length of sn_data
    unsigned char sn_data[64];              // card serial number
    int pinPadMode;                         // non-zero: the PIN came from a PIN pad
    int pinPadStatus;                       // card status word of a PIN-pad verification
    unsigned int verifyPinPadTicketLen;     // length of verifyPinPadTicket
    unsigned char verifyPinPadTicket[1024]; // ticket of a PIN-pad verification
    unsigned short verifyStatus;            // status of a verification
    unsigned int version;                   // record revision (zetVerifyDataInit sets 6)
    int cardType;                           // type of the card
    int templateType;                       // type of the biometric template
    unsigned char verifyTemplate[1024];     // biometric verification template
    unsigned int verifyTemplateLen;         // its length
    unsigned char sensor_name[64];          // name of the biometric sensor
    void* hCard;                            // card connection handle
    void* hTalker;                          // reader talker handle
    void* hContext;                         // PC/SC context handle
    long reserved1;
    long reserved2;
};

// PIN initialisation, PIN change and PIN unlock.
struct zetInitPINData {
    unsigned char pin_data[64];                // out: the new PIN, zero byte after it
    long pin_data_size;                        // out: its bytes
    unsigned char old_pin_data[64];            // out: the current PIN or the PUK
    long old_pin_data_size;                    // out: its bytes
    int pinType;                               // in, rewritten: verification type of the PIN
    bool isSO;                                 // in: the administrator PIN
    bool change;                               // change request flag
    int status;                                // out: E_PB_STATUS; the caller may preset it
    unsigned long slotID;                      // in: PKCS#11 slot of the card
    unsigned char imageQuality;                // biometric enrolment: image quality
    unsigned int purpose;                      // biometric enrolment: purpose
    bool fingers[10];                          // biometric: one flag per finger
    int maxFingers;                            // biometric: fingers to enrol
    unsigned char reader_name[64];             // name of the reader
    unsigned short enrollStatus;               // biometric enrolment status
    long long hPubBir;                         // biometric: public record handle
    long long hPrivBir;                        // biometric: private record handle
    unsigned char label_data[32];              // in: token label shown by the dialog
    long label_size;                           // label bytes
    int cardType;                              // type of the card
    int p11UserType;                           // in: PKCS#11 user type of the request
    unsigned char mod[1024];                   // RSA modulus
    unsigned int modLen;                       // its length
    unsigned char exp[8];                      // RSA public exponent
    unsigned int expLen;                       // its length
    int pinPadMode;                            // non-zero: PINs come from a PIN pad
    int pinPadStatus;                          // card status word of a PIN-pad operation
    unsigned int oldVerifyPinPadTicketLen;     // length of oldVerifyPinPadTicket
    unsigned char oldVerifyPinPadTicket[1024]; // PIN-pad ticket of the current PIN
    unsigned int verifyPinPadTicketLen;        // length of verifyPinPadTicket
    unsigned char verifyPinPadTicket[1024];    // PIN-pad ticket of the new PIN
    int templateType;                          // type of the biometric template
    unsigned char verifyData[1024];            // biometric enrolment data
    unsigned int verifyDataLen;                // its length
    unsigned char headerData[1024];            // biometric header data
    unsigned int headerDataLen;                // its length
    void* hTalker;                             // reader talker handle
    void* hContext;                            // PC/SC context handle
    long reserved1;                            // the PIN tool puts the slot id here
    long reserved2;
};

// Whether an administrator card and diversification data are to be used.
struct zetAdminData {
    bool needAdmin;           // in and out: an administrator card unlocks the user PIN
    bool needDiv;             // in and out: diversification data is used
    unsigned char divData[8]; // out: diversification data
    int divDataLen;           // out: bytes in divData
    bool rawData;
};

#if defined(__x86_64__) && defined(__LP64__)
// The record layouts on x86-64 Linux, as every deliverable must see them.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(int) == 4, "LP64");

static_assert(offsetof(zetVerifyData, public_template) == 0, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, pin_data) == 8, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, label_data) == 72, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, public_template_size) == 104, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, pin_data_size) == 184, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, label_size) == 192, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, pinType) == 200, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, isSO) == 204, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, status) == 208, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, slotID) == 216, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, fingers) == 224, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, selectedFinger) == 234, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, resp_data) == 235, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, resp_data_size) == 304, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, chal_data) == 312, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, chal_data_size) == 376, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, reader_name) == 384, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hPubBir) == 448, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hPrivBir) == 456, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, bioTicketInSM) == 464, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, cardWindow) == 472, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, p11UserType) == 480, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hidePIN) == 484, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, dsVerificationPolicy) == 485, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, signInit) == 486, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyTicket) == 487, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyTicketLen) == 1512, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, mod) == 1516, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, modLen) == 2540, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, exp) == 2544, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, expLen) == 2552, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, sn_len) == 2560, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, sn_data) == 2568, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, pinPadMode) == 2632, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, pinPadStatus) == 2636, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyPinPadTicketLen) == 2640, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyPinPadTicket) == 2644, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyStatus) == 3668, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, version) == 3672, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, cardType) == 3676, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, templateType) == 3680, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyTemplate) == 3684, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, verifyTemplateLen) == 4708, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, sensor_name) == 4712, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hCard) == 4776, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hTalker) == 4784, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, hContext) == 4792, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, reserved1) == 4800, "zetVerifyData layout");
static_assert(offsetof(zetVerifyData, reserved2) == 4808, "zetVerifyData layout");
static_assert(sizeof(zetVerifyData) == 4816, "zetVerifyData layout");

static_assert(offsetof(zetInitPINData, pin_data) == 0, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, pin_data_size) == 64, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, old_pin_data) == 72, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, old_pin_data_size) == 136, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, pinType) == 144, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, isSO) == 148, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, change) == 149, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, status) == 152, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, slotID) == 160, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, imageQuality) == 168, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, purpose) == 172, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, fingers) == 176, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, maxFingers) == 188, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, reader_name) == 192, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, enrollStatus) == 256, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, hPubBir) == 264, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, hPrivBir) == 272, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, label_data) == 280, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, label_size) == 312, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, cardType) == 320, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, p11UserType) == 324, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, mod) == 328, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, modLen) == 1352, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, exp) == 1356, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, expLen) == 1364, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, pinPadMode) == 1368, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, pinPadStatus) == 1372, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, oldVerifyPinPadTicketLen) == 1376, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, oldVerifyPinPadTicket) == 1380, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, verifyPinPadTicketLen) == 2404, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, verifyPinPadTicket) == 2408, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, templateType) == 3432, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, verifyData) == 3436, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, verifyDataLen) == 4460, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, headerData) == 4464, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, headerDataLen) == 5488, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, hTalker) == 5496, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, hContext) == 5504, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, reserved1) == 5512, "zetInitPINData layout");
static_assert(offsetof(zetInitPINData, reserved2) == 5520, "zetInitPINData layout");
static_assert(sizeof(zetInitPINData) == 5528, "zetInitPINData layout");

static_assert(offsetof(zetAdminData, needAdmin) == 0, "zetAdminData layout");
static_assert(offsetof(zetAdminData, needDiv) == 1, "zetAdminData layout");
static_assert(offsetof(zetAdminData, divData) == 2, "zetAdminData layout");
static_assert(offsetof(zetAdminData, divDataLen) == 12, "zetAdminData layout");
static_assert(offsetof(zetAdminData, rawData) == 16, "zetAdminData layout");
static_assert(sizeof(zetAdminData) == 20, "zetAdminData layout");
#endif
