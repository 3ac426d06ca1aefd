// Hostile card files read the way the token's loader reads them: the first byte picks an object
// file for an object of one kind or a digital-signature key's description file, the rest is the
// file exactly as long as the card gave it, so that a read past the bytes on the card is caught.
// Whatever is refused must be refused with a ckExcept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "objects/PKCSObjectClasses.h"
#include "services/ckExcept.h"
#include "token/BaseObjectVersionData.h"
#include "token/ObjectFileImage.h"

namespace {

std::unique_ptr<CPKCSObject> MakeObject(uint8_t kind)
{
    std::unique_ptr<CPKCSObject> obj;
    switch (kind % 5) {
    case 0:
        obj = std::make_unique<CDataPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_DATA);
        break;
    case 1:
        obj = std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_X509_CERTIFICATE);
        break;
    case 2:
        obj = std::make_unique<CRSAPublicKeyPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_PUBLIC_KEY);
        break;
    case 3:
        obj = std::make_unique<CKorvelSecretKeyPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_SECRET_KEY);
        break;
    default:
        obj = std::make_unique<CRSAPrivateKeyPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        break;
    }
    obj->SetVersionData(new BaseObjectVersionData(1, 1, true));
    return obj;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > ObjectFileImage::kMaxFileSize + 1)
        return 0;
    const uint8_t which = data[0];
    const std::vector<uint8_t> file(data + 1, data + size);
    std::unique_ptr<CPKCSObject> obj = MakeObject(which & 0x7F);
    try {
        if ((which & 0x80) != 0) {
            auto key = std::make_unique<CRSAPrivateKeyPKCSObject>(true, nullptr);
            ObjectFileImage::RestoreDSKeyDescription(*key, file.data(), file.size());
        } else {
            ObjectFileImage::RestoreRecords(*obj, file.data(), file.size());
            // What was read is written back as an image: every length stays within bounds.
            std::vector<uint8_t> image(ObjectFileImage::kMaxFileSize);
            unsigned short len = static_cast<unsigned short>(image.size());
            ObjectFileImage::Dump(0x0641, *obj, image.data(), &len);
        }
    } catch (const ckExcept&) {
    }
    return 0;
}
