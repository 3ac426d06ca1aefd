#pragma once
// What an object in memory knows of its copy on a token: the kind of token object, its identity
// and the version data of the cached copy. The token layer gives these meaning; the object model
// keeps one of each per object and destroys them with it.
#include <cstddef>
#include <cstdint>

// Kinds of token objects; tables kept per kind are indexed by (value >> 8) - 1.
enum TokenObjectType_t : uint32_t {
    TOKEN_OBJECT_NONE = 0,
    TOKEN_OBJECT_PUBLIC_KEY = 0x100,
    TOKEN_OBJECT_PRIVATE_KEY = 0x200,
    TOKEN_OBJECT_SECRET_KEY = 0x300,
    TOKEN_OBJECT_X509_CERTIFICATE = 0x400,
    TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE = 0x500,
    TOKEN_OBJECT_DATA = 0x600,
};
constexpr size_t TOKEN_OBJECT_KINDS = 6;
// The kinds whose objects hold a key (a card key object beside the object file).
constexpr bool IsKeyObjectType(TokenObjectType_t type)
{
    return type == TOKEN_OBJECT_PUBLIC_KEY || type == TOKEN_OBJECT_PRIVATE_KEY ||
           type == TOKEN_OBJECT_SECRET_KEY;
}
constexpr size_t TokenObjectTypeIndex(TokenObjectType_t type)
{
    return (static_cast<size_t>(type) >> 8) - 1;
}

// Key kinds that go with the key object types.
enum : unsigned long { KEY_KIND_RSA = 0, KEY_KIND_EC = 3 };

// Identity of a token object on the card.
class IObjectId {
public:
    // The area of a token object.
    enum ObjectScope_t : uint32_t {
        SCOPE_PRIVATE = 1,
        SCOPE_PUBLIC = 2,
        SCOPE_KORVEL = 3, // the maker's area (protected objects, kept in the public DF)
        SCOPE_ALL = 4,    // every area, for listing only
        SCOPE_DS = 6,     // the digital-signature area
    };

    IObjectId() = default;
    IObjectId(const IObjectId&) = default;
    IObjectId& operator=(const IObjectId&) = default;
    virtual ~IObjectId() = default;

    virtual bool Equal(const IObjectId& /*other*/) const { return false; }
    virtual bool IsPrivate() const = 0;
    virtual bool IsPublic() const = 0;
    virtual bool IsKorvel() const = 0;
    virtual bool IsDS() const = 0;
    // The object number as written into card records: two bytes, most significant first, in a
    // buffer of the id that the next call overwrites.
    virtual unsigned char* ToChar() = 0;
};

// Version data of a cached token object; its counters belong to the token engine.
class IObjectVersionData {
public:
    IObjectVersionData() = default;
    IObjectVersionData(const IObjectVersionData&) = default;
    IObjectVersionData& operator=(const IObjectVersionData&) = default;
    virtual ~IObjectVersionData() = default;
};

static_assert(sizeof(TokenObjectType_t) == 4, "token object kinds are 32-bit values");
static_assert(sizeof(IObjectId::ObjectScope_t) == 4, "object scopes are 32-bit values");
static_assert(TokenObjectTypeIndex(TOKEN_OBJECT_PUBLIC_KEY) == 0 &&
                  TokenObjectTypeIndex(TOKEN_OBJECT_DATA) == TOKEN_OBJECT_KINDS - 1,
              "per-kind tables are indexed by (kind >> 8) - 1");
