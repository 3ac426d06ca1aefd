#pragma once
// The administrator-card service. An administrator card holds a master key that never leaves it;
// from that key and eight bytes of diversification data of a user card it computes the answer to
// the user card's challenge. Cards are recognised by PKCS#11 data objects with fixed labels. All
// of it runs through the token library's function list; the PIN tool's layer is the only caller.
//
// The functions forward to the one service object; results are CK_RV values: the library's codes
// as they come, CKR_KEY_HANDLE_INVALID when no master key is found, and the codes below.
#include "zetControlCodes.h"

#include <string>

#define ZET_SERVICE_DIV_DATA_NOT_RAW_SIZE 0x80000092UL // raw diversification data not 8 bytes
#define ZET_SERVICE_NO_CHALLENGE 0x80000093UL          // no challenge was given
#define ZET_SERVICE_ADMIN_ID_MISMATCH 0x80000096UL     // the user card's admin ID differs
#define ZET_SERVICE_ADMIN_ID_BAD_SIZE 0x80000097UL     // the given admin ID is not 8 bytes long
#define ZET_SERVICE_USER_CARD_FAILED 0x80000098UL      // user-card slot/session/object failed
#define ZET_SERVICE_LOGON_IMPOSSIBLE 0x80000099UL      // no library or session for the logon
#define ZET_SERVICE_CLOSE_SESSION_FAILED 0x80000100UL  // closing a session failed
#define ZET_SERVICE_FINALIZE_FAILED 0x80000101UL       // C_Finalize failed
#define ZET_SERVICE_OWN_LOAD_FAILED 0x80000102UL       // the service could not load the library
#define ZET_SERVICE_NO_ADMIN_CARD 0x80000103UL         // no administrator card was found

// The library the service loads itself when it has no function list (the tool's one path).
void ZETServiceSetLibraryPath(const std::string& path);

CK_RV ZETServiceInit(CK_FUNCTION_LIST_PTR functionList);
CK_RV ZETServiceFinalize(CK_FUNCTION_LIST_PTR functionList);

bool ZETAdminIsAdmin(const char* readerName);
bool ZETAdminIsOldAdmin(const char* readerName);
CK_RV ZETAdminFindAdmin(const char* readerToPassOver, CK_SLOT_ID* slot);
CK_RV ZETAdminFindAllAdmin(const char* readerToPassOver, CK_SLOT_ID* slots, int* count);
CK_RV ZETAdminOpenSession(CK_SESSION_HANDLE* session, CK_SLOT_ID slot);
CK_RV ZETAdminCardLogon(CK_SESSION_HANDLE session);
CK_RV ZETAdminCardLogoff(CK_SESSION_HANDLE session);
CK_RV ZETAdminCloseSession(CK_SESSION_HANDLE session);
CK_RV ZETAdminGetAdminID(CK_SESSION_HANDLE session, unsigned char* id, int* length);
// responseLen: in, the room of response; out, the answer's length. An answer longer than the room
// gives CKR_BUFFER_TOO_SMALL and writes nothing.
CK_RV ZETAdminGetResponse(CK_SESSION_HANDLE session, const unsigned char* challenge,
                          unsigned int challengeLen, const unsigned char* divData,
                          unsigned int divLen, bool raw, const unsigned char* adminID,
                          unsigned int adminIDLen, unsigned char* response,
                          unsigned int* responseLen);
// The diversified 24-byte key of a user card into key (room for 24 bytes). Nothing in the tool
// calls it; the caller must wipe the key.
CK_RV ZETAdminCreateKey(CK_SESSION_HANDLE session, unsigned char* divData, int* divLen, bool raw,
                        unsigned char* key, int* keyLen, unsigned char* adminID, int* adminIDLen);
CK_RV ZETAdminSetAdminID(CK_SESSION_HANDLE session, const unsigned char* id, int length);
CK_RV ZETAdminSetAdminKey(CK_SESSION_HANDLE session, const unsigned char* key, int length);

CK_RV ZETUserSetHandle(const char* readerName, CK_SESSION_HANDLE* session,
                       CK_OBJECT_HANDLE* adminIdObject, CK_OBJECT_HANDLE* divObject);
CK_RV ZETUserCloseHandle(CK_SESSION_HANDLE session);
CK_RV ZETUserGetAdminID(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned char* id,
                        int* length);
CK_RV ZETUserGetDivData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned char* data,
                        int* length);
CK_RV ZETUserSetAdminID(CK_SESSION_HANDLE session, const unsigned char* id, int length);
CK_RV ZETUserSetDivData(CK_SESSION_HANDLE session, const unsigned char* data, int length);
