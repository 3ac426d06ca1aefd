// ifdenrol VENDOR_ID PRODUCT_ID FRIENDLY_NAME INFO_PLIST
// Registers one reader model with a PC/SC driver bundle by adding it as the first element of
// the bundle's ifdVendorID, ifdProductID and ifdFriendlyName arrays. Exit code 0 when the model
// was added, 1 for every refusal; the file is changed only on success.

#include <iostream>
#include <string>

#include "AtomicFile.h"
#include "BundlePlist.h"
#include "ReaderModel.h"

using namespace ifdenrol;

namespace {

int Report(const std::string& message, int code)
{
    std::cout << message << std::endl;
    return code;
}

const char* const kNotInstalled = ". Device can not be installed";

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 5)
        return Report("Wrong number of parameters, application will exit now.", 1);

    const ReaderModel model{argv[1], argv[2], argv[3]};
    const std::string path = argv[4];

    // Checked before the file is read: the ids and the name are written into a file that
    // pcscd, running as root, trusts.
    if (!IsValidUsbId(model.vendorId))
        return Report(std::string("Wrong vendor id, use 0x and 1 to 4 hexadecimal digits") +
                          kNotInstalled,
                      1);
    if (!IsValidUsbId(model.productId))
        return Report(std::string("Wrong product id, use 0x and 1 to 4 hexadecimal digits") +
                          kNotInstalled,
                      1);
    if (!IsValidFriendlyName(model.friendlyName))
        return Report("Wrong friendly name, use 1 to " + std::to_string(kMaxNameChars) +
                          " characters of UTF-8 text without control characters" + kNotInstalled,
                      1);

    FileState state;
    std::string content;
    if (!ReadRegularFile(path, state, content))
        return Report("Info.plist was not found. Device can not be installed", 1);

    CBundlePlist plist(content);
    if (!plist.HasReaderArrays())
        return Report(std::string("Info.plist has no ifdVendorID, ifdProductID and "
                                  "ifdFriendlyName arrays of equal length") +
                          kNotInstalled,
                      1);

    if (plist.IsListed(model))
        return Report("Device " + model.friendlyName + " is already installed", 1);

    const size_t before = plist.ReaderCount();
    plist.Insert(model);
    if (!plist.HasReaderArrays() || plist.ReaderCount() != before + 1)
        return Report(std::string("Info.plist could not be edited") + kNotInstalled, 1);

    if (!ReplaceFile(state, plist.Text()))
        return Report(std::string("Info.plist could not be written") + kNotInstalled, 1);

    return Report("SUCCESS - device " + model.friendlyName + " was installed", 0);
}
