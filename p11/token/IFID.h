#pragma once
// Identifiers of card files, DFs and key objects. The token engine names card files only through
// IFID and casts to the one kind it reads itself, ShortFID (object files are numbered by their
// 16-bit file id); the card token defines the other kinds (paths, names, key objects, identifiers
// inside a DF) beside its card API, which tells the kinds apart by their dynamic type.
//
// Every kind is a polymorphic value class whose only virtual operation is operator==: the
// right-hand side is first tested against the left-hand side's comparison class, and identifiers
// of unrelated kinds are never equal.

class IFID {
public:
    IFID() = default;
    IFID(const IFID&) = default;
    IFID& operator=(const IFID&) = default;
    virtual ~IFID() = default;

    virtual bool operator==(const IFID& other) const = 0;
    bool operator!=(const IFID& other) const { return !(*this == other); }
};

// A file by its 16-bit id in the current DF.
class ShortFID : public IFID {
public:
    explicit ShortFID(unsigned short id) : m_id(id) {}
    ShortFID(const ShortFID&) = default;
    ShortFID& operator=(const ShortFID&) = default;

    // Equal to any ShortFID (a key-object id is one) with the same id.
    bool operator==(const IFID& other) const override
    {
        const ShortFID* id = dynamic_cast<const ShortFID*>(&other);
        return id != nullptr && id->m_id == m_id;
    }
    // The element comparison of paths.
    bool operator==(const ShortFID& other) const { return m_id == other.m_id; }

    operator unsigned short() const { return m_id; }
    unsigned short Id() const { return m_id; }

private:
    unsigned short m_id;
};
