/*
 * Throws each exception class of one X-macro list and checks its return code, its class name, the
 * handlers that catch it and the line it leaves in the log. The list is expanded into type-erased
 * cases, and the tests walk these by index beside a hand-written table of names and codes, so both
 * need the same order and length. The log test also compares the whole log file with text built
 * from that table, and it destroys the global logger before reading the file back.
 */
#include "services/ckExcept.h"

#include "services/Logger.h"
#include "ServicesTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Hides the class type behind two callables, so that classes sharing just a base fit in one vector
// and can be thrown from a loop. The name points at a string literal made by the macro, so nobody
// has to own it.
struct Case {
    const char* name;
    // Comes from the class list, not from a thrown object; the first test compares it with both
    // the table and the object.
    CK_RV code;
    std::function<void()> raise;
    std::function<bool()> caughtAsOwn; // throws and reports whether the own-class handler caught
};

// E appears in no parameter, so the caller must name it. The lambdas capture nothing: the type is
// fixed by the instantiation, and a new object is thrown on each call.
template <class E>
Case MakeCase(const char* name, CK_RV code)
{
    return Case{name, code, [] { throw E(); },
                [] {
                    try {
                        // The catch-all turns a different exception, such as one from E's own
                        // constructor, into false instead of letting it escape into the test.
                        throw E();
                    } catch (const E&) {
                        return true;
                    } catch (...) {
                        return false;
                    }
                }};
}

std::vector<Case> AllCases()
{
    // Filling the vector constructs no exception, so nothing is thrown or logged until a test
    // invokes a case.
    std::vector<Case> v;
// Name and type come from the same token and cannot drift apart. The semicolon sits inside the
// macro because the list is expanded as bare statements.
#define ZET_CASE(cls, value) v.push_back(MakeCase<cls>(#cls, value));
    ZET_CKEXCEPT_CLASSES(ZET_CASE)
#undef ZET_CASE
    return v;
}

// The codes as the PKCS#11 header and the vendor list define them, independent of the class list.
const std::vector<std::pair<std::string, CK_RV>> kExpected = {
    {"ckeOK", CKR_OK},
    {"ckeHostMemory", CKR_HOST_MEMORY},
    {"ckeSlotIdInvalid", CKR_SLOT_ID_INVALID},
    {"ckeGeneralError", CKR_GENERAL_ERROR},
    {"ckeFunctionFailed", CKR_FUNCTION_FAILED},
    {"ckeArgumentsBad", CKR_ARGUMENTS_BAD},
    {"ckeNoEvent", CKR_NO_EVENT},
    {"ckeNeedToCreateThreads", CKR_NEED_TO_CREATE_THREADS},
    {"ckeCantLock", CKR_CANT_LOCK},
    {"ckeAttributeReadOnly", CKR_ATTRIBUTE_READ_ONLY},
    {"ckeAttributeSensitive", CKR_ATTRIBUTE_SENSITIVE},
    {"ckeAttributeTypeInvalid", CKR_ATTRIBUTE_TYPE_INVALID},
    {"ckeAttributeValueInvalid", CKR_ATTRIBUTE_VALUE_INVALID},
    {"ckeDataInvalid", CKR_DATA_INVALID},
    {"ckeDataLenRange", CKR_DATA_LEN_RANGE},
    {"ckeDeviceError", CKR_DEVICE_ERROR},
    {"ckeDeviceMemory", CKR_DEVICE_MEMORY},
    {"ckeDeviceRemoved", CKR_DEVICE_REMOVED},
    {"ckeEncryptedDataInvalid", CKR_ENCRYPTED_DATA_INVALID},
    {"ckeEncryptedDataLenRange", CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"ckeFunctionCancelled", CKR_FUNCTION_CANCELED},
    {"ckeFunctionNotSupported", CKR_FUNCTION_NOT_SUPPORTED},
    {"ckeKeyHandleInvalid", CKR_KEY_HANDLE_INVALID},
    {"ckeKeySizeRange", CKR_KEY_SIZE_RANGE},
    {"ckeKeyTypeInconsistent", CKR_KEY_TYPE_INCONSISTENT},
    {"ckeKeyIndigestible", CKR_KEY_INDIGESTIBLE},
    {"ckeKeyFunctionNotPermitted", CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"ckeMechanismInvalid", CKR_MECHANISM_INVALID},
    {"ckeMechanismParamInvalid", CKR_MECHANISM_PARAM_INVALID},
    {"ckeObjectHandleInvalid", CKR_OBJECT_HANDLE_INVALID},
    {"ckeOperationActive", CKR_OPERATION_ACTIVE},
    {"ckeOperationNotInitialized", CKR_OPERATION_NOT_INITIALIZED},
    {"ckePinIncorrect", CKR_PIN_INCORRECT},
    {"ckePinInvalid", CKR_PIN_INVALID},
    {"ckePinLenRange", CKR_PIN_LEN_RANGE},
    {"ckePinExpired", CKR_PIN_EXPIRED},
    {"ckePinLocked", CKR_PIN_LOCKED},
    {"ckeSessionClosed", CKR_SESSION_CLOSED},
    {"ckeSessionHandleInvalid", CKR_SESSION_HANDLE_INVALID},
    {"ckeSessionParallelNotSupported", CKR_SESSION_PARALLEL_NOT_SUPPORTED},
    {"ckeSessionReadOnly", CKR_SESSION_READ_ONLY},
    {"ckeSessionExists", CKR_SESSION_EXISTS},
    {"ckeSessionReadOnlyExists", CKR_SESSION_READ_ONLY_EXISTS},
    {"ckeSessionReadWriteSOExists", CKR_SESSION_READ_WRITE_SO_EXISTS},
    {"ckeSignatureInvalid", CKR_SIGNATURE_INVALID},
    {"ckeSignatureLenRange", CKR_SIGNATURE_LEN_RANGE},
    {"ckeTemplateIncomplete", CKR_TEMPLATE_INCOMPLETE},
    {"ckeTemplateInconsistent", CKR_TEMPLATE_INCONSISTENT},
    {"ckeTokenNotPresent", CKR_TOKEN_NOT_PRESENT},
    {"ckeTokenNotRecognized", CKR_TOKEN_NOT_RECOGNIZED},
    {"ckeTokenWriteProtected", CKR_TOKEN_WRITE_PROTECTED},
    {"ckeUserAlreadyLoggedIn", CKR_USER_ALREADY_LOGGED_IN},
    {"ckeUserNotLoggedIn", CKR_USER_NOT_LOGGED_IN},
    {"ckeUserPinNotInitialized", CKR_USER_PIN_NOT_INITIALIZED},
    {"ckeUserTypeInvalid", CKR_USER_TYPE_INVALID},
    {"ckeUserAnotherAlreadyLoggedIn", CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
    {"ckeRandomSeedNotSupported", CKR_RANDOM_SEED_NOT_SUPPORTED},
    {"ckeBufferTooSmall", CKR_BUFFER_TOO_SMALL},
    {"ckeCryptokiNotInitialized", CKR_CRYPTOKI_NOT_INITIALIZED},
    {"ckeMutexBad", CKR_MUTEX_BAD},
    {"ckeZetTicketInvalid", 0x8000000DUL},
    {"ckeZetPinHasChanged", 0x8000000FUL},
    {"ckeZetBiometricNotSupported", 0x80000012UL},
    {"ckeZetX931RsaNotSupported", 0x80000013UL},
    {"ckeZetDSPinIsLocked", 0x80000015UL},
    {"ckeZetSynchPinChangeFailed", 0x80000016UL},
};

TEST(CkExcept, EveryClassCarriesItsCodeAndNameAndIsCaughtAsItselfAndAsBase)
{
    const auto cases = AllCases();
    // Must stop the test on a mismatch, because the loop below indexes the table with positions of
    // the case list.
    ASSERT_EQ(cases.size(), kExpected.size());
    // Catches a class that was added to or dropped from both lists at once, which the comparison
    // above would accept.
    ASSERT_EQ(cases.size(), 66u);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The std::string on the left makes this compare text; two char pointers would compare
        // addresses.
        EXPECT_EQ(kExpected[i].first, c.name);
        EXPECT_EQ(kExpected[i].second, c.code);
        // Without this flag a callable that returned without throwing would skip the handler and
        // its checks unnoticed.
        bool caught = false;
        try {
            c.raise();
        } catch (const ckExcept& e) {
            caught = true;
            EXPECT_EQ(c.code, e.code);
            EXPECT_STREQ(c.name, e.name);
        }
        EXPECT_TRUE(caught);
        EXPECT_TRUE(c.caughtAsOwn());
    }
}

// Every class writes its own trace line when raised, its code in the log's hexadecimal base as a
// 32-bit number (the expected text is made from the code table above, not from the classes).
using CkExceptLog = svctest::LoggerRootFixture;

TEST_F(CkExceptLog, EveryClassLogsItsCodeOnceAndLeavesTheBaseHexadecimal)
{
    LoggerOn();
    // The log is compared from its first byte, so the session banner has to be part of the
    // expected text.
    std::string expected = "\n\nSTART NEW SESSION\n\n\n";
    const auto cases = AllCases();
    ASSERT_EQ(kExpected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i].raise();
        } catch (const ckExcept& e) {
            const ckExcept copy = e; // copies log nothing
            (void)copy;
        }
        char hex[16];
        // %x takes an unsigned int while CK_RV is wider, hence the cast; 0x8000000D comes out as
        // 8000000d, without sign or extension.
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(kExpected[i].second));
        expected += std::string(" ***** ckExcept - code = ") + hex + "\n";
    }
    *g_logger << *g_loggerpid << "after " << 255 << std::endl; // no base selected here
    expected += "after ff\n";
    // The logger goes before its file is read, and the pointer is cleared so that later code does
    // not reach the dead object.
    delete g_logger;
    g_logger = nullptr;
    EXPECT_EQ(expected, svctest::ReadFile(ZetPaths::LogFile()));
}

TEST(CkExcept, OwnClassHandlerDoesNotCatchOtherClasses)
{
    // The exception has to pass the inner handler of a sibling class and arrive at the outer one;
    // the flag proves that it did.
    bool reachedBase = false;
    try {
        try {
            throw ckeBufferTooSmall();
        } catch (const ckeOK&) {
            FAIL() << "ckeOK handler caught ckeBufferTooSmall";
        }
    } catch (const ckExcept& e) {
        reachedBase = true;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, e.code);
    }
    EXPECT_TRUE(reachedBase);
}

TEST(CkExcept, BaseConstructorAndCopiesKeepBothFields)
{
    // A null name is kept as null, not replaced by some text.
    ckExcept base(0x1234, nullptr);
    EXPECT_EQ(0x1234u, base.code);
    EXPECT_EQ(nullptr, base.name);

    ckeDataLenRange original;
    // Copying into the base type slices the object, so code and name must live in ckExcept to
    // survive.
    ckExcept copy = original;
    EXPECT_EQ(CKR_DATA_LEN_RANGE, copy.code);
    EXPECT_EQ(original.name, copy.name); // the same static text, not a copy of it
}

} // namespace
