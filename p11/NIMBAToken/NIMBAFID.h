#pragma once
// The identifier kinds of NIMBA card files, DFs and key objects, with the fixed paths of the NIMBA
// token layout. The card API decides from an identifier's dynamic kind which SELECT it sends: a
// test for a class also succeeds for the classes derived from it, so a KOFID is a ShortFID and
// every fixed path is a PathOfShortFID.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "token/IFID.h"

// A key object (PIN, key, logical test object) by its one-byte number in the current DF; the card
// selects it as the file id 00 kk.
class KOFID : public ShortFID {
public:
    explicit KOFID(unsigned char keyObject) : ShortFID(keyObject) {}

    unsigned char KeyObject() const { return static_cast<unsigned char>(Id()); }
};

// A DF by name. The name is an owned copy of a NUL-terminated text, or none (built from a null
// pointer); a name and no name are never equal, so "" differs from none.
class StringFID : public IFID {
public:
    explicit StringFID(const char* name);
    StringFID(const StringFID&) = default;
    StringFID& operator=(const StringFID&) = default;

    bool operator==(const IFID& other) const override;

    // The name, null when there is none; valid while the identifier lives.
    operator char*();
    operator unsigned char*();
    const char* Name() const { return m_hasName ? m_name.c_str() : nullptr; }
    bool HasName() const { return m_hasName; }
    // Bytes of the name without the terminating NUL; 0 when there is none.
    size_t Length() const { return m_name.size(); }

private:
    bool m_hasName;
    std::string m_name;
};

// The master file for the data-object operations; the card token itself names the MF by its
// path (NIMBAMFFID).
class MFFID : public IFID {
public:
    MFFID() = default;

    bool operator==(const IFID& other) const override;
};

// A DF by its absolute path from the master file 3F00; a path of one element is the MF itself.
class PathOfShortFID : public IFID, public std::vector<ShortFID> {
public:
    PathOfShortFID() = default;
    PathOfShortFID(std::initializer_list<unsigned short> ids);
    PathOfShortFID(const PathOfShortFID&) = default;
    PathOfShortFID& operator=(const PathOfShortFID&) = default;

    // Equal to any path (the fixed paths are paths) with the same ids in the same order.
    bool operator==(const IFID& other) const override;
};

// The fixed paths of the NIMBA token layout.
class NIMBAMFFID : public PathOfShortFID {
public:
    NIMBAMFFID();
};
// 3F00/3000: the PKCS#11 application DF.
class P11FID : public PathOfShortFID {
public:
    P11FID();
};
// 3F00/3000/3001: the public objects.
class PublicFID : public PathOfShortFID {
public:
    PublicFID();
};
// 3F00/3000/3002: the private objects.
class PrivateFID : public PathOfShortFID {
public:
    PrivateFID();
};
// 3F00/3000/3003: the minidriver DF.
class MDFID : public PathOfShortFID {
public:
    MDFID();
};
// 3F00/3000/3004: the signature (SSCD) DF.
class SSCDFID : public PathOfShortFID {
public:
    SSCDFID();
};

// The identifiers inside a DF. Each keeps its own copy of the path it was built from (a fixed
// path is kept as a plain path), so later changes to that path do not reach it; the card API
// selects one of these with a single SELECT by path.

// A key object in the DF of the path.
class KOInNIMBAPathFID : public IFID {
public:
    KOInNIMBAPathFID(const PathOfShortFID& path, unsigned char keyObject);

    bool operator==(const IFID& other) const override;

    const PathOfShortFID& Path() const { return m_path; }
    const KOFID& KeyObject() const { return m_keyObject; }

private:
    PathOfShortFID m_path;
    KOFID m_keyObject;
};

// A file by name in the DF of the path.
class NameInNIMBAPathFID : public IFID {
public:
    NameInNIMBAPathFID(const PathOfShortFID& path, const char* name);

    bool operator==(const IFID& other) const override;

    const PathOfShortFID& Path() const { return m_path; }
    const StringFID& Name() const { return m_name; }

private:
    PathOfShortFID m_path;
    StringFID m_name;
};

// A file by its 16-bit id in the DF of the path.
class FidInNIMBAPathFID : public IFID {
public:
    FidInNIMBAPathFID(const PathOfShortFID& path, unsigned short fileId);
    FidInNIMBAPathFID(const FidInNIMBAPathFID&) = default;
    FidInNIMBAPathFID& operator=(const FidInNIMBAPathFID&) = default;

    bool operator==(const IFID& other) const override;

    const PathOfShortFID& Path() const { return m_path; }
    const ShortFID& FileId() const { return m_fileId; }

private:
    PathOfShortFID m_path;
    ShortFID m_fileId;
};

// A file or DF to create (or select) in the DF of the path, with its id and its name (which may be
// none): the form the create operations take.
class FidAndNameInNIMBAPathFID : public IFID {
public:
    FidAndNameInNIMBAPathFID(const PathOfShortFID& path, unsigned short fileId, const char* name);

    bool operator==(const IFID& other) const override;

    const PathOfShortFID& Path() const { return m_path; }
    const ShortFID& FileId() const { return m_fileId; }
    const StringFID& Name() const { return m_name; }

private:
    PathOfShortFID m_path;
    ShortFID m_fileId;
    StringFID m_name;
};
