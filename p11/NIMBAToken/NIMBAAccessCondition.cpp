// The NIMBA security-attribute encodings of working files, DFs and key objects, and their
// decoding back into types.
#include "NIMBAToken/NIMBAAccessCondition.h"

#include <array>
#include <cstring>

#include "services/ckExcept.h"

namespace {

using namespace NimbaKeyObjects;

// Stands in the second byte of an entry, with qualifier 00 in front of it.
constexpr unsigned char NEVER = 0xFF;
// Qualifiers of the card OS, passed through as they stand.
constexpr unsigned char Q_C0 = 0xC0;
constexpr unsigned char Q_C2 = 0xC2;
// Stands only beside the DS activation and deactivation codes, in the last two entries of the SSCD
// DF encodings.
constexpr unsigned char Q_01 = 0x01;
// Stands only beside the DS PUK, in two of the DS set-up encodings of key objects.
constexpr unsigned char Q_02 = 0x02;
constexpr unsigned char Q_80 = 0x80;
constexpr unsigned char Q_82 = 0x82;
// DS activation and deactivation codes, the SSCD DF's DS PIN, DS PUK and their composite.
constexpr unsigned char DS_ACTIVATION = 0x50;
constexpr unsigned char DS_DEACTIVATION = 0x51;
constexpr unsigned char DS_PIN = 0x40;
constexpr unsigned char DS_PUK = 0x41;
constexpr unsigned char DS_PIN_OR_PUK = 0x42;

// Shared by the three classes' GetUserSecCond. The result is the key object number for the second
// byte of an entry: type 1 gives 0x20, type 4 gives 0x24.
unsigned char UserSecCond(unsigned char userKeyType)
{
    switch (userKeyType) {
    case 1:
        return USER_PIN;
    case 3:
        return FINGERPRINT;
    case 4:
        return USER_PIN_OR_FINGERPRINT;
    case 5:
        return USER_PIN_AND_FINGERPRINT;
    // Types 0 and 2 end here too. Returning 0x00 instead would turn the entry into 00 00, which
    // means always.
    default:
        throw ckeFunctionFailed();
    }
}

// The first type of the order whose encoding equals the bytes; a selector that does not support
// the user key type stops the search where a type first needs it.
template <typename Condition, typename Type, size_t N, typename Make>
Type FirstMatching(const Type (&order)[N], const unsigned char* bytes, Make make)
{
    // When two types encode alike, the earlier one in the order wins and the later one can never
    // be returned, so a new type needs an encoding of its own or a deliberate place in the order.
    for (Type type : order) {
        // The candidate must be a named object: getAC returns a pointer into it, which has to stay
        // valid through the comparison.
        Condition candidate = make(type);
        if (std::memcmp(candidate.getAC(), bytes, Condition::AC_LENGTH) == 0) {
            return type;
        }
    }
    // An unsupported user key type throws the same exception from inside the loop, so a caller
    // cannot tell it from bytes that match no type.
    throw ckeFunctionFailed();
}

// Card bytes that hold a whole encoding of `needed` bytes; shorter ones (or none) are refused
// before the decoder reads them.
const unsigned char* WholeEncoding(const unsigned char* bytes, size_t length, size_t needed)
{
    // Extra bytes are accepted and ignored; only the first `needed` bytes are compared later.
    if (bytes == nullptr || length < needed)
        throw ckeFunctionFailed();
    return bytes;
}

} // namespace

// The cast does not check the type. An unknown value is stored as it is and is refused only when
// getAC reaches its default case.
NimbaEFAccessCondition::NimbaEFAccessCondition(unsigned int type, unsigned char userKeyType,
                                               unsigned int extra)
    : m_type(static_cast<IEFAccessCondition::ETypes>(type)), m_extra(extra),
      m_userKeyType(userKeyType), m_ac()
{}

unsigned char NimbaEFAccessCondition::GetUserSecCond() const
{
    return UserSecCond(m_userKeyType);
}

// The composite object 0x30 serves every user key type, so this neither reads the key type nor
// throws, unlike GetUserSecCond.
unsigned char NimbaEFAccessCondition::GetUserOrAdminSecCond() const
{
    return SO_OR_USER;
}

unsigned char NimbaEFAccessCondition::GetUserOrAdminOrTransportSecCond() const
{
    return SO_OR_USER_OR_TRANSPORT2;
}

unsigned char* NimbaEFAccessCondition::getAC()
{
    // The encoding is built in a local array and copied to the member only at the end, so a throw
    // leaves the result of an earlier call intact.
    std::array<unsigned char, AC_LENGTH> ac{};
    switch (m_type) {
    // The array starts zeroed, and four entries of 00 00 already mean always.
    case EF_ALWAYS:
        break;
    case EF_USER: {
        const unsigned char u = GetUserSecCond();
        ac = {0, u, 0, u, 0, u, 0, u};
        break;
    }
    // As EF_USER, but with the first operation open to all: user key type 1 gives 00 00 00 20 00
    // 20 00 20.
    case EF_FIRST_FREE_USER: {
        const unsigned char u = GetUserSecCond();
        ac = {0, 0, 0, u, 0, u, 0, u};
        break;
    }
    case EF_SO:
        ac = {0, SO, 0, SO, 0, SO, 0, SO};
        break;
    case EF_FIRST_FREE_SO_OR_USER: {
        const unsigned char a = GetUserOrAdminSecCond();
        ac = {0, 0, 0, a, 0, a, 0, a};
        break;
    }
    case EF_FIRST_FREE_SO_USER_TRANSP2: {
        const unsigned char t = GetUserOrAdminOrTransportSecCond();
        ac = {0, 0, 0, t, 0, t, 0, t};
        break;
    }
    case EF_SO_OR_USER: {
        const unsigned char a = GetUserOrAdminSecCond();
        ac = {0, a, 0, a, 0, a, 0, a};
        break;
    }
    case EF_FIRST_FREE_SO:
        ac = {0, 0, 0, SO, 0, SO, 0, SO};
        break;
    // Bytes 4 and 5, the third entry, become 00 FF; the other three operations stay unconditional.
    case EF_THIRD_NEVER:
        ac = {0, 0, 0, 0, 0, NEVER, 0, 0};
        break;
    default:
        throw ckeFunctionFailed();
    }
    std::memcpy(m_ac, ac.data(), AC_LENGTH);
    return m_ac;
}

IEFAccessCondition::ETypes NimbaEFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                   unsigned char userKeyType)
{
    // The nine encodings differ for every supported user key type, so the order matters only for
    // where the search can throw. The first two types need no key type and decode with any value;
    // with an unsupported one the search throws at EF_USER, even for bytes that EF_SO would match.
    static const IEFAccessCondition::ETypes order[] = {EF_ALWAYS,
                                                       EF_THIRD_NEVER,
                                                       EF_USER,
                                                       EF_FIRST_FREE_USER,
                                                       EF_SO,
                                                       EF_FIRST_FREE_SO_OR_USER,
                                                       EF_FIRST_FREE_SO_USER_TRANSP2,
                                                       EF_FIRST_FREE_SO,
                                                       EF_SO_OR_USER};
    return FirstMatching<NimbaEFAccessCondition>(order, bytes, [userKeyType](ETypes type) {
        return NimbaEFAccessCondition(type, userKeyType, 0);
    });
}

IEFAccessCondition::ETypes NimbaEFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                   size_t length,
                                                                   unsigned char userKeyType)
{
    return getMatchingType(WholeEncoding(bytes, length, AC_LENGTH), userKeyType);
}

NimbaDFAccessCondition::NimbaDFAccessCondition(unsigned int type, unsigned char userKeyType,
                                               bool flag, unsigned int smType)
    : m_type(static_cast<IDFAccessCondition::ETypes>(type)),
      m_smType(static_cast<IBaseCardAPI::ESMTypes>(smType)), m_userKeyType(userKeyType),
      m_flag(flag), m_ac()
{}

unsigned char NimbaDFAccessCondition::GetUserSecCond() const
{
    return UserSecCond(m_userKeyType);
}

unsigned char NimbaDFAccessCondition::GetUserOrAdminSecCond() const
{
    return SO_OR_USER;
}

unsigned char* NimbaDFAccessCondition::getAC()
{
    std::array<unsigned char, AC_LENGTH> ac{};
    switch (m_type) {
    case DF_PUBLIC:
        ac = {0, 0, 0, 0, 0, NEVER, 0, SO, 0, 0, 0, SO};
        break;
    // Differs from DF_PUBLIC only in the first two entries. User key type 5 gives 00 25 00 25 00
    // FF 00 10 00 00 00 10.
    case DF_PRIVATE: {
        const unsigned char u = GetUserSecCond();
        ac = {0, u, 0, u, 0, NEVER, 0, SO, 0, 0, 0, SO};
        break;
    }
    case DF_P11:
        ac = {0, SO, 0, SO, 0, NEVER, 0, SO, 0, 0, 0, SO};
        break;
    // The fourth entry admits the user as well as the SO here, and the last one is never, where
    // the three types above have the SO in both.
    case DF_MINIDRIVER: {
        const unsigned char a = GetUserOrAdminSecCond();
        ac = {0, a, 0, a, 0, NEVER, 0, a, 0, 0, 0, NEVER};
        break;
    }
    // All twelve bytes stay zero, so the six operations are unconditional.
    case DF_BEING_BUILT:
        break;
    case DF_SSCD_WITH_CODES:
        ac = {0, SO, 0, NEVER, 0, SO, 0, SO, Q_01, DS_ACTIVATION, Q_01, DS_DEACTIVATION};
        break;
    case DF_SSCD:
        ac = {0, SO, 0, NEVER, 0, SO, 0, SO, Q_01, DS_ACTIVATION, 0, NEVER};
        break;
    // Compared with DF_SSCD_WITH_CODES, the first and third entries go from SO to never; the
    // fourth stays with the SO. DF_SSCD_SET_UP differs from DF_SSCD in the same way.
    case DF_SSCD_SET_UP_WITH_CODES:
        ac = {0, NEVER, 0, NEVER, 0, NEVER, 0, SO, Q_01, DS_ACTIVATION, Q_01, DS_DEACTIVATION};
        break;
    case DF_SSCD_SET_UP:
        ac = {0, NEVER, 0, NEVER, 0, NEVER, 0, SO, Q_01, DS_ACTIVATION, 0, NEVER};
        break;
    default:
        throw ckeFunctionFailed();
    }
    std::memcpy(m_ac, ac.data(), AC_LENGTH);
    return m_ac;
}

IDFAccessCondition::ETypes NimbaDFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                   unsigned char userKeyType)
{
    // Only DF_PUBLIC is tried before a type that needs the user key type. With an unsupported one,
    // even the all-zero bytes of DF_BEING_BUILT are refused.
    static const IDFAccessCondition::ETypes order[] = {
        DF_PUBLIC,      DF_PRIVATE,         DF_P11,  DF_MINIDRIVER,
        DF_BEING_BUILT, DF_SSCD_WITH_CODES, DF_SSCD, DF_SSCD_SET_UP_WITH_CODES,
        DF_SSCD_SET_UP};
    return FirstMatching<NimbaDFAccessCondition>(order, bytes, [userKeyType](ETypes type) {
        // The flag and the messaging kind are fillers, as the encoding does not depend on them.
        return NimbaDFAccessCondition(type, userKeyType, false, IBaseCardAPI::SM_NONE);
    });
}

IDFAccessCondition::ETypes NimbaDFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                   size_t length,
                                                                   unsigned char userKeyType)
{
    return getMatchingType(WholeEncoding(bytes, length, AC_LENGTH), userKeyType);
}

NimbaIEFAccessCondition::NimbaIEFAccessCondition(unsigned int type, unsigned char userKeyType,
                                                 unsigned int attempts, unsigned int smType)
    : m_type(static_cast<IIEFAccessCondition::ETypes>(type)),
      m_smType(static_cast<IBaseCardAPI::ESMTypes>(smType)), m_userKeyType(userKeyType),
      m_attempts(attempts), m_ac()
{}

unsigned char NimbaIEFAccessCondition::GetUserSecCond() const
{
    return UserSecCond(m_userKeyType);
}

// Who may unblock the user PIN: with the fingerprint as the only user key nobody needs to.
unsigned char NimbaIEFAccessCondition::GetUserOrAdminForPINSecCond() const
{
    // Type 1 names composite 0x30, while types 4 and 5 name 0x35. The 0x00 of type 3 is placed
    // beside qualifier C0, so it does not form the plain always entry 00 00.
    switch (m_userKeyType) {
    case 1:
        return SO_OR_USER;
    case 3:
        return 0x00;
    case 4:
    case 5:
        return SO_OR_USER_PIN;
    default:
        throw ckeFunctionFailed();
    }
}

// Who may unblock the fingerprint key: nobody needs to when the user has a PIN only.
unsigned char NimbaIEFAccessCondition::GetUserOrAdminForBioSecCond() const
{
    switch (m_userKeyType) {
    case 1:
        return 0x00;
    case 3:
    case 4:
    case 5:
        return SO;
    default:
        throw ckeFunctionFailed();
    }
}

unsigned char* NimbaIEFAccessCondition::getAC()
{
    std::array<unsigned char, AC_LENGTH> ac{};
    switch (m_type) {
    case IEF_FREE:
        ac = {0, 0, 0, NEVER, 0, NEVER, 0, 0, 0, 0, 0, 0, 0, 0};
        break;
    // The user's object guards the fourth, fifth and seventh entries. User key type 1 gives 00 00
    // 00 FF 00 FF 00 20 00 20 00 00 00 20.
    case IEF_USER: {
        const unsigned char u = GetUserSecCond();
        ac = {0, 0, 0, NEVER, 0, NEVER, 0, u, 0, u, 0, 0, 0, u};
        break;
    }
    case IEF_SO_KEY:
        ac = {0, NEVER, 0, SO, 0, NEVER, 0, SO, 0, NEVER, 0, NEVER, 0, 0};
        break;
    case IEF_USER_PIN: {
        const unsigned char p = GetUserOrAdminForPINSecCond();
        // No unblocking when the unblock count is FF.
        const unsigned char x = ((m_attempts >> 16) & 0xFF) == 0xFF ? NEVER : SO;
        // The unblock count affects only the sixth entry. An attempts word of 0x0A000000 has 00 in
        // bits 16-23 and gives 00 10; 0x0AFF0000 gives 00 FF. Counts other than FF all encode
        // alike.
        ac = {0, NEVER, Q_C0, p, 0, NEVER, 0, SO, 0, NEVER, 0, x, 0, 0};
        break;
    }
    case IEF_FINGERPRINT: {
        const unsigned char b = GetUserOrAdminForBioSecCond();
        // This reads the low byte, not the one used for the user PIN: 0x0AFF0005 forbids
        // unblocking the PIN but leaves the fingerprint to the SO.
        const unsigned char y = (m_attempts & 0xFF) == 0xFF ? NEVER : SO;
        ac = {0, 0, Q_C0, b, 0, NEVER, 0, SO, 0, NEVER, 0, y, 0, 0};
        break;
    }
    case IEF_NONE:
        break;
    // Only the SO in the fourth entry separates this from IEF_FREE.
    case IEF_TRANSPORT_COMPOSITE:
        ac = {0, 0, 0, NEVER, 0, NEVER, 0, SO, 0, 0, 0, 0, 0, 0};
        break;
    case IEF_DS_PIN_INITIAL:
        ac = {0, NEVER, Q_C0, SO, 0, SO, 0, SO, 0, NEVER, 0, NEVER, 0, NEVER};
        break;
    case IEF_DS_SET_UP_14:
        ac = {0, NEVER, Q_C2, DS_PUK, Q_02, DS_PUK, 0, SO, 0, NEVER, 0, NEVER, 0, NEVER};
        break;
    case IEF_DS_SET_UP_15:
        ac = {0, NEVER, Q_C2, DS_PIN_OR_PUK, 0, NEVER, 0, SO, 0, NEVER, Q_02, DS_PUK, Q_C0, 0};
        break;
    // Differs from IEF_DS_SET_UP_14 in the third entry, never instead of the DS PUK, and in the
    // seventh, always instead of never.
    case IEF_DS_SET_UP_16:
        ac = {0, NEVER, Q_C2, DS_PUK, 0, NEVER, 0, SO, 0, NEVER, 0, NEVER, 0, 0};
        break;
    case IEF_DS_CODES:
        ac = {0, NEVER, 0, NEVER, 0, NEVER, 0, SO, 0, NEVER, 0, NEVER, 0, 0};
        break;
    // The DS PIN guards the second, fifth and seventh entries, and the fifth has a qualifier of
    // its own, 82 instead of C2.
    case IEF_DS_SIGNATURE_KEY:
        ac = {Q_80, 0, Q_C2, DS_PIN, 0, NEVER, 0, SO, Q_82, DS_PIN, 0, NEVER, Q_C2, DS_PIN};
        break;
    default:
        throw ckeFunctionFailed();
    }
    std::memcpy(m_ac, ac.data(), AC_LENGTH);
    return m_ac;
}

// The attempts word must agree with the one used for encoding. If the card holds 00 FF in the
// sixth entry of the user PIN but the word given has no FF in bits 16-23, no type matches and the
// call throws.
IIEFAccessCondition::ETypes NimbaIEFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                     unsigned char userKeyType,
                                                                     unsigned int attempts)
{
    // As with working files, one type that needs no user key type comes first, and IEF_USER then
    // throws for an unsupported one. The encodings are distinct, so the order does not otherwise
    // change the answer.
    static const IIEFAccessCondition::ETypes order[] = {IEF_FREE,
                                                        IEF_USER,
                                                        IEF_SO_KEY,
                                                        IEF_USER_PIN,
                                                        IEF_FINGERPRINT,
                                                        IEF_NONE,
                                                        IEF_TRANSPORT_COMPOSITE,
                                                        IEF_DS_PIN_INITIAL,
                                                        IEF_DS_SET_UP_15,
                                                        IEF_DS_SET_UP_14,
                                                        IEF_DS_SET_UP_16,
                                                        IEF_DS_CODES,
                                                        IEF_DS_SIGNATURE_KEY};
    return FirstMatching<NimbaIEFAccessCondition>(order, bytes, [=](ETypes type) {
        return NimbaIEFAccessCondition(type, userKeyType, attempts, IBaseCardAPI::SM_NONE);
    });
}

IIEFAccessCondition::ETypes NimbaIEFAccessCondition::getMatchingType(const unsigned char* bytes,
                                                                     size_t length,
                                                                     unsigned char userKeyType,
                                                                     unsigned int attempts)
{
    // The length is checked before the search starts, so short card bytes are refused whatever the
    // key type or attempts word.
    return getMatchingType(WholeEncoding(bytes, length, AC_LENGTH), userKeyType, attempts);
}
