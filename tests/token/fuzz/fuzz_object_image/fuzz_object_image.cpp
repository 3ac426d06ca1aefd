// Hostile object files: the records of a card file read into a token object of the kind the first
// byte picks, as the loader reads them (the record count from the header, the records up to the
// counter offset). Whatever was read is then written back as an image and read once more; the
// second image must equal the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    switch (kind % 4) {
    case 0:
        obj = std::make_unique<CDataPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_DATA);
        break;
    case 1:
        obj = std::make_unique<CX509CertificatePKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_X509_CERTIFICATE);
        break;
    case 2:
        obj = std::make_unique<CRSAPrivateKeyPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        break;
    default:
        obj = std::make_unique<CKorvelSecretKeyPKCSObject>(true, nullptr);
        obj->SetTokenType(TOKEN_OBJECT_SECRET_KEY);
        break;
    }
    obj->SetVersionData(new BaseObjectVersionData(0x01020304, 0, true));
    return obj;
}

// Reads the records of image into obj; false when a record is refused.
bool ReadImage(CPKCSObject& obj, const uint8_t* image, size_t size)
{
    if (size < ObjectFileImage::kHeaderSize)
        return false;
    unsigned long end = (static_cast<unsigned long>(image[4]) << 8) | image[5];
    if (end > size)
        end = static_cast<unsigned long>(size);
    unsigned long offset = ObjectFileImage::kHeaderSize;
    try {
        for (int i = 0; i < image[6]; ++i)
            ObjectFileImage::RestoreRecord(obj, image, &offset, end);
    } catch (const ckExcept&) {
        return false;
    }
    return offset <= end;
}

bool WriteImage(const CPKCSObject& obj, std::vector<unsigned char>& out)
{
    out.assign(0xFFFF, 0xA5);
    unsigned short len = 0xFFFF;
    try {
        ObjectFileImage::Dump(0x0601, obj, out.data(), &len);
    } catch (const ckExcept&) {
        return false;
    }
    out.resize(len);
    return len != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x10000)
        return 0;
    const uint8_t kind = data[0];
    std::unique_ptr<CPKCSObject> first = MakeObject(kind);
    if (!ReadImage(*first, data + 1, size - 1))
        return 0;
    std::vector<unsigned char> image;
    if (!WriteImage(*first, image))
        return 0;
    std::unique_ptr<CPKCSObject> second = MakeObject(kind);
    if (!ReadImage(*second, image.data(), image.size()))
        abort(); // an image of our own making must read back
    std::vector<unsigned char> again;
    if (!WriteImage(*second, again) || again != image)
        abort();
    return 0;
}
