/*
 * Generates the whole family from one table of class names and codes, so that a class, its code
 * and its name cannot drift apart. The table is expanded here to declare the classes and again in
 * ckExcept.cpp to define their constructors. Such a constructor hands its code and class name to
 * the base and then calls ckExceptTrace, so it is the making of the object, not the throw, that
 * writes the trace line. A handler needs only the base: both values lie there and survive the
 * copying that a throw may involve.
 */
#pragma once
// The exception family of the token library. Every failure below the exported functions is a
// throw of one of these classes; each class stands for exactly one PKCS#11 return value, which the
// exported functions return after catching `const ckExcept&`.
//
//   throw ckeArgumentsBad();                 // raise (by value)
//   catch (const ckeOK&) { ... }             // success that left a deep call early
//   catch (const ckExcept& e) { return e.code; }
//
// Every subclass constructor writes " ***** ckExcept - code = <hex>" to the trace log when
// g_logger exists; the base constructor and copies write nothing.
#include "services/zetPkcs11.h"

// The base has no virtual functions and is not derived from std::exception. A handler therefore
// tells failures apart by the class it catches or by code, not by dynamic_cast, and a handler for
// std::exception does not catch this family. The reverse holds too: std::bad_alloc passes a
// handler for ckExcept and needs one of its own. Catching by value as ckExcept would lose the
// subclass but keep both fields.
struct ckExcept {
    // CK_RV is an unsigned long, so the vendor codes from 0x8000000D up stay positive here,
    // although the trace prints them through a signed 32-bit number. Zero is a legal value: a
    // handler that returns the code of a caught ckeOK reports success to the application.
    CK_RV code;       // the PKCS#11 return value
    // For the subclasses this is the class name turned into a string literal by the macro,
    // "ckePinLocked" for ckePinLocked. A literal lives as long as the program, so the pointer
    // stays good in copies and after the exception itself is gone.
    const char* name; // the class name, static text (never owned)

    // Takes any code, also one that has no class in the table. An exception made this way is
    // caught by a handler for ckExcept only: one built with 0xA0 does not reach a handler for
    // ckePinIncorrect, though the codes are equal. The name is kept as a pointer, so pass a
    // literal or other text that outlives every copy.
    ckExcept(CK_RV c, const char* n) : code(c), name(n) {}
};

// Writes the trace line of a raised exception (used by the subclass constructors).
void ckExceptTrace(CK_RV code);

// X(class, code): every class of the family, in code order.
#define ZET_CKEXCEPT_CLASSES(X)                                                                    \
    X(ckeOK, 0x0UL)                                                                                \
    X(ckeHostMemory, 0x2UL)                                                                        \
    X(ckeSlotIdInvalid, 0x3UL)                                                                     \
    X(ckeGeneralError, 0x5UL)                                                                      \
    X(ckeFunctionFailed, 0x6UL)                                                                    \
    X(ckeArgumentsBad, 0x7UL)                                                                      \
    X(ckeNoEvent, 0x8UL)                                                                           \
    X(ckeNeedToCreateThreads, 0x9UL)                                                               \
    X(ckeCantLock, 0xAUL)                                                                          \
    X(ckeAttributeReadOnly, 0x10UL)                                                                \
    X(ckeAttributeSensitive, 0x11UL)                                                               \
    X(ckeAttributeTypeInvalid, 0x12UL)                                                             \
    X(ckeAttributeValueInvalid, 0x13UL)                                                            \
    X(ckeDataInvalid, 0x20UL)                                                                      \
    X(ckeDataLenRange, 0x21UL)                                                                     \
    X(ckeDeviceError, 0x30UL)                                                                      \
    X(ckeDeviceMemory, 0x31UL)                                                                     \
    X(ckeDeviceRemoved, 0x32UL)                                                                    \
    X(ckeEncryptedDataInvalid, 0x40UL)                                                             \
    X(ckeEncryptedDataLenRange, 0x41UL)                                                            \
    X(ckeFunctionCancelled, 0x50UL)                                                                \
    X(ckeFunctionNotSupported, 0x54UL)                                                             \
    X(ckeKeyHandleInvalid, 0x60UL)                                                                 \
    X(ckeKeySizeRange, 0x62UL)                                                                     \
    X(ckeKeyTypeInconsistent, 0x63UL)                                                              \
    X(ckeKeyIndigestible, 0x67UL)                                                                  \
    X(ckeKeyFunctionNotPermitted, 0x68UL)                                                          \
    X(ckeMechanismInvalid, 0x70UL)                                                                 \
    X(ckeMechanismParamInvalid, 0x71UL)                                                            \
    X(ckeObjectHandleInvalid, 0x82UL)                                                              \
    X(ckeOperationActive, 0x90UL)                                                                  \
    X(ckeOperationNotInitialized, 0x91UL)                                                          \
    X(ckePinIncorrect, 0xA0UL)                                                                     \
    X(ckePinInvalid, 0xA1UL)                                                                       \
    X(ckePinLenRange, 0xA2UL)                                                                      \
    X(ckePinExpired, 0xA3UL)                                                                       \
    X(ckePinLocked, 0xA4UL)                                                                        \
    X(ckeSessionClosed, 0xB0UL)                                                                    \
    X(ckeSessionHandleInvalid, 0xB3UL)                                                             \
    X(ckeSessionParallelNotSupported, 0xB4UL)                                                      \
    X(ckeSessionReadOnly, 0xB5UL)                                                                  \
    X(ckeSessionExists, 0xB6UL)                                                                    \
    X(ckeSessionReadOnlyExists, 0xB7UL)                                                            \
    X(ckeSessionReadWriteSOExists, 0xB8UL)                                                         \
    X(ckeSignatureInvalid, 0xC0UL)                                                                 \
    X(ckeSignatureLenRange, 0xC1UL)                                                                \
    X(ckeTemplateIncomplete, 0xD0UL)                                                               \
    X(ckeTemplateInconsistent, 0xD1UL)                                                             \
    X(ckeTokenNotPresent, 0xE0UL)                                                                  \
    X(ckeTokenNotRecognized, 0xE1UL)                                                               \
    X(ckeTokenWriteProtected, 0xE2UL)                                                              \
    X(ckeUserAlreadyLoggedIn, 0x100UL)                                                             \
    X(ckeUserNotLoggedIn, 0x101UL)                                                                 \
    X(ckeUserPinNotInitialized, 0x102UL)                                                           \
    X(ckeUserTypeInvalid, 0x103UL)                                                                 \
    X(ckeUserAnotherAlreadyLoggedIn, 0x104UL)                                                      \
    X(ckeRandomSeedNotSupported, 0x120UL)                                                          \
    X(ckeBufferTooSmall, 0x150UL)                                                                  \
    X(ckeCryptokiNotInitialized, 0x190UL)                                                          \
    X(ckeMutexBad, 0x1A0UL)                                                                        \
    X(ckeZetTicketInvalid, CKR_ZET_TICKET_INVALID)                                                 \
    X(ckeZetPinHasChanged, CKR_ZET_PIN_HAS_CHANGED)                                                \
    X(ckeZetBiometricNotSupported, CKR_ZET_BIOMETRIC_NOT_SUPPORTED)                                \
    X(ckeZetX931RsaNotSupported, CKR_ZET_X931_RSA_NOT_SUPPORTED)                                   \
    X(ckeZetDSPinIsLocked, CKR_ZET_DS_PIN_IS_LOCKED)                                               \
    X(ckeZetSynchPinChangeFailed, CKR_ZET_SYNCH_PIN_CHANGE_FAILED)

// The row for ckePinLocked becomes a struct whose kCode is 0xA4. The constant can be compared with
// a return value without making an exception, which would write a trace line. The constructor
// takes no arguments, so a throw cannot pair a class with a foreign code. It is only declared
// here; its body calls the logger, and keeping that body in ckExcept.cpp spares every user of this
// header the logger's own header.
#define ZET_CKEXCEPT_DECLARE(cls, value)                                                           \
    struct cls : public ckExcept {                                                                 \
        static constexpr CK_RV kCode = (value);                                                    \
        cls();                                                                                     \
    };
// No semicolon follows because each expanded struct brings its own. A new row in the table is
// enough to add a class, since ckExcept.cpp expands the same table for the constructors. Using a
// class name twice stops the build, but using a code twice does not: that would give two unrelated
// classes with one return value, and a handler for one would miss the other.
ZET_CKEXCEPT_CLASSES(ZET_CKEXCEPT_DECLARE)
#undef ZET_CKEXCEPT_DECLARE
