// The well-known card files of the NIMBA layout as identifiers.
#include "NIMBAToken/NIMBAFileMap.h"

#include <memory>

#include "NIMBAToken/NIMBAFID.h"

namespace {

PathOfShortFID ParentPath(CBaseToken::WellKnownFile::Parent parent)
{
    switch (parent) {
    case CBaseToken::WellKnownFile::MF:
        return NIMBAMFFID();
    case CBaseToken::WellKnownFile::PKCS11_DF:
        return P11FID();
    case CBaseToken::WellKnownFile::MINIDRIVER_DF:
        return MDFID();
    case CBaseToken::WellKnownFile::SSCD_DF:
        return SSCDFID();
    }
    // A value outside the enumerators falls back to the master file.
    return NIMBAMFFID();
}

} // namespace

const PublicFID& NimbaPublicDF()
{
    // Built on the first call and kept until the program ends, so the reference can be stored.
    static const PublicFID df;
    return df;
}

const PrivateFID& NimbaPrivateDF()
{
    static const PrivateFID df;
    return df;
}

std::pair<IFID*, IFID*> NimbaFileIdPair(const CBaseToken::WellKnownFile& f)
{
    const PathOfShortFID parent = ParentPath(f.parent);
    // Both are held by smart pointers until the return, so an exception while building the second
    // frees the first.
    std::unique_ptr<IFID> path;
    std::unique_ptr<IFID> creation;
    if (f.keyObject) {
        // Only the low byte of the file id is kept as the key object's number.
        path.reset(new KOInNIMBAPathFID(parent, static_cast<unsigned char>(f.fid)));
    } else if (f.fid >= 0x3000 && f.fid <= 0x3004) {
        // A DF is named by its own path.
        PathOfShortFID df = parent;
        // The DF's id is appended to its parent: 3F00/3000 with 0x3001 becomes 3F00/3000/3001.
        df.push_back(ShortFID(f.fid));
        path.reset(new PathOfShortFID(df));
    } else {
        path.reset(new FidInNIMBAPathFID(parent, f.fid));
    }
    // Stays null for a file that the token does not create.
    if (f.creatable)
        creation.reset(new FidAndNameInNIMBAPathFID(parent, f.fid, f.name));
    return {path.release(), creation.release()};
}
