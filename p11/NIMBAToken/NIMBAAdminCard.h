#pragma once
// The card operations of the administrator-card exchange: a user card whose SO key (key object
// 0x10 of the MF) is a challenge-response DES key gives a challenge, an administrator card (or
// another holder of that key) computes the response, and the user card's external
// authentication grants the SO's rights for the PIN or key change that follows.
//
// Every Control2 operation takes the opaque talker of the reader connection that C_Control2
// keeps, works through a card API of its own for the length of the call, and answers 0 or a
// PKCS#11 code; no exception leaves it. No key value is kept: the response and a new key come
// from the caller. The combined operations clear the SO's rights on the card whenever they got
// them, also when a later step fails, so the rights never outlive the call.
#include <cstddef>
#include <cstdint>

#include "services/ZetExport.h"
#include "services/zetPkcs11.h"

namespace AdminCard {

// One element of the argument record: where its value lies in the record.
struct CElement {
    const unsigned char* value = nullptr;
    std::size_t length = 0;
    bool present = false;
};

// The argument record of the combined operations: elements of a tag byte, a length (one byte;
// 0x81 and one byte; 0x82 and two bytes, most significant first) and the value. Other tags are
// skipped; of a repeated tag the last counts. Both tag 0x80 (the response) and tag 0x82 (the new
// PIN or key) are required. An element whose header or value runs past `length` ends the parse
// with ckeArgumentsBad without a byte read beyond the record; so does a missing tag.
struct CArguments {
    CElement response;
    CElement secret;
};
CArguments ParseArguments(const unsigned char* record, std::size_t length);

// The new SO challenge-response key as the card stores it: 8 bytes K become K|K|K, 16 bytes
// K1|K2 become K1|K2|K1, any other length stays as it is. out must hold 24 bytes or `length`.
std::size_t ExpandSOKey(const unsigned char* key, std::size_t length, unsigned char* out);

// The PIN freshness after a PIN change: 0xFF wraps to 0x00, anything else goes up by one.
inline unsigned char NextFreshness(unsigned char freshness)
{
    return static_cast<unsigned char>(freshness == 0xFF ? 0x00 : freshness + 1);
}

} // namespace AdminCard

// ---- the connection ----
// Creates the talker for the reader (*out null when that fails: CKR_GENERAL_ERROR), opens the
// reader shared with T=0 or T=1 (CKR_FUNCTION_FAILED, the talker stays in *out) and limits both
// transfer directions to `length` bytes.
ZET_EXPORT CK_RV Control2CreateTalker(void** out, const char* readerName, unsigned int length);
ZET_EXPORT CK_RV Control2Reopen(void* talker);
ZET_EXPORT CK_RV Control2BeginTransaction(void* talker);
ZET_EXPORT CK_RV Control2EndTransaction(void* talker);
ZET_EXPORT CK_RV Control2DestroyTalker(void* talker);

// ---- challenge and authentication ----
// Selects the SO key 0x10 of the MF and reads *length challenge bytes from the card.
ZET_EXPORT CK_RV Control2GetChallenge(void* talker, unsigned char* buffer, CK_ULONG* length);
// Hands the response to the card's external authentication of the selected SO key.
ZET_EXPORT CK_RV Control2ExtAuth(void* talker, unsigned char* response, CK_ULONG* length);
// Clears the SO's rights on the card (key 0x10 of the MF); the arguments are not used.
ZET_EXPORT CK_RV Control2ClearExtAuth(void* talker, unsigned char* data, CK_ULONG* length);

// ---- the combined operations: authenticate, then change ----
ZET_EXPORT CK_RV Control2ExtAuthAndUnblockUserPIN(void* talker, unsigned char* record,
                                                  CK_ULONG* length);
ZET_EXPORT CK_RV Control2ExtAuthAndInitUserPIN(void* talker, const char* readerName,
                                               unsigned char* record, CK_ULONG* length);
ZET_EXPORT CK_RV Control2ExtAuthAndChangeChalResSOPIN(void* talker, const char* readerName,
                                                      unsigned char* record, CK_ULONG* length);
