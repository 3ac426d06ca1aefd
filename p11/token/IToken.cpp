/*
 * Ties a token's object collection to the process-wide handle space for the token's lifetime, and
 * publishes a link through which the object model calls back into a token. The id predicates check
 * for null and then ask the id itself. Two PIN operations refuse by default until a token class
 * overrides them.
 */
#include "token/IToken.h"

#include <type_traits>

#include "objects/ObjectTokenLink.h"

static_assert(std::is_base_of<CLockable, IToken>::value &&
                  std::is_base_of<IFileSystem, IToken>::value,
              "a token is its own lock and has the IFileSystem face");
static_assert(std::is_polymorphic<IFileSystem>::value && std::is_abstract<IToken>::value,
              "IToken and IFileSystem are interfaces");
static_assert(std::is_same<decltype(std::declval<IToken&>().CardType()), unsigned char>::value,
              "the card type is one byte");
static_assert(std::is_same<IFileSystem::ObjectType_t, TokenObjectType_t>::value,
              "the object model and the token share one kind of token object");

namespace {

// Lets the object model reach the token that stores an object (see ObjectTokenLink.h).
class CTokenObjectLink final : public IObjectTokenLink {
public:
    void UpdateAttribute(IToken& token, const IPKCSObject& object, const CAttribute& attribute,
                         unsigned long oldLength, bool secureMessaging, bool toBackup) override
    {
        token.UpdateAttribute(&object, &attribute, oldLength, secureMessaging, toBackup);
    }
    unsigned int GetObjectSizeOnToken(IToken& token, IPKCSObject& object) override
    {
        return token.GetObjectSizeOnToken(&object);
    }
};

CTokenObjectLink g_tokenObjectLink;

} // namespace

void IFileSystem::InitPIN4(unsigned char*, unsigned long, unsigned char*, unsigned long,
                           unsigned char, unsigned char)
{
    throw ckeFunctionNotSupported();
}

void IFileSystem::SetPIN2(unsigned char*, unsigned long, unsigned char*, unsigned long,
                          unsigned char)
{
    throw ckeFunctionNotSupported();
}

IToken::IToken(ISlot& slot) : m_slot(slot)
{
    Init(nullptr, 0xFFFFFFFF);
    // The link object has static storage and belongs to no single token, so the pointer stays
    // usable after this token is destroyed; another token stores the same address again.
    IObjectTokenLink::ms_pLink.store(&g_tokenObjectLink);
    // Throwing here skips ~IToken, since construction did not finish, so a collection that was
    // never registered is not unregistered.
    if (CSuperCollection::ms_pCollections == nullptr)
        throw ckeCryptokiNotInitialized();
    CSuperCollection::ms_pCollections->AddHandleCollection(&m_objects);
}

IToken::~IToken()
{
    if (CSuperCollection::ms_pCollections != nullptr) {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process. m_objects is still intact here, because members are destroyed after the body.
        try {
            CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
        } catch (const ckExcept&) {
            // Already gone from the handle space: nothing more to undo.
        }
    }
}

namespace {
IObjectId& RequireId(IObjectId* id)
{
    // Null raises an error instead of answering false, so a false from the predicates comes from a
    // real id.
    if (id == nullptr)
        throw ckeGeneralError();
    return *id;
}
} // namespace

bool IToken::IsPrivateId(IObjectId* id) const
{
    return RequireId(id).IsPrivate();
}
bool IToken::IsPublicId(IObjectId* id) const
{
    return RequireId(id).IsPublic();
}
bool IToken::IsKorvelId(IObjectId* id) const
{
    return RequireId(id).IsKorvel();
}
bool IToken::IsDSId(IObjectId* id) const
{
    return RequireId(id).IsDS();
}
