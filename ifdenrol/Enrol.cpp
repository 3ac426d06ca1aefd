/*
 * Adds one reader model to a driver bundle's Info.plist, as told by four command-line arguments.
 * Run() checks the arguments, reads the file through a CPlistFile, has AddReaderModel() edit the
 * text in memory and gives the result to Replace(). Reading and replacing must go through the same
 * CPlistFile, because it keeps the folder descriptor, name, owner and mode that Replace() uses.
 * Help and success return 0, everything else 1.
 */
#include "Enrol.h"

#include <iostream>

#include "AtomicFile.h"
#include "BundlePlist.h"

namespace ifdenrol {

namespace {

int Report(const std::string& message, int code)
{
    std::cout << message << std::endl;
    return code;
}

// Starts with the full stop that ends the message it is appended to.
const char* const kNotInstalled = ". Device can not be installed";
const char* const kUsage = "usage: ifdenrol VENDOR_ID PRODUCT_ID \"READER NAME\" PATH/Info.plist\n"
                           "  e.g. ifdenrol 0x1234 0xABCD \"My Reader\" "
                           "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist";

} // namespace

// Sets edited only when it returns kAdded; otherwise the caller's string stays as it was.
EditResult AddReaderModel(const std::string& content, const ReaderModel& model, std::string& edited)
{
    CBundlePlist plist(content);
    if (!plist.HasReaderArrays())
        return EditResult::kNoArrays;
    // The friendly name is not compared, so the same pair of ids under another name counts as
    // listed.
    if (plist.IsListed(model))
        return EditResult::kListed;

    // Insert() scans the lines again, so the check after it judges the edited text: 3 readers
    // before must be 4 now.
    const size_t before = plist.ReaderCount();
    plist.Insert(model);
    if (!plist.HasReaderArrays() || plist.ReaderCount() != before + 1)
        return EditResult::kNotEdited;
    edited = plist.Text();
    return EditResult::kAdded;
}

int Run(int argc, char* argv[])
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h"))
        return Report(kUsage, 0);
    // The program name counts too, so four arguments make 5; My Reader without quotes makes 6 and
    // ends here.
    if (argc != 5)
        return Report(
            std::string("Wrong number of parameters, application will exit now.\n") + kUsage, 1);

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

    CPlistFile file;
    switch (file.Read(path)) {
    case ReadResult::kNotFound:
        return Report("Info.plist was not found. Device can not be installed", 1);
    case ReadResult::kUnsafe:
        return Report(std::string("Info.plist or a folder on its path is not owned by root or "
                                  "can be written by other users") +
                          kNotInstalled,
                      1);
    case ReadResult::kRead:
        break;
    }

    // Still empty unless the result is kAdded, so Replace() must not run otherwise: it would
    // install an empty file.
    std::string edited;
    const EditResult result = AddReaderModel(file.Content(), model, edited);
    if (result == EditResult::kNoArrays)
        return Report(std::string("Info.plist has no ifdVendorID, ifdProductID and "
                                  "ifdFriendlyName arrays of equal length") +
                          kNotInstalled,
                      1);
    if (result == EditResult::kListed)
        return Report("Device " + model.friendlyName + " is already installed", 1);
    // An edit that fails its own check (kNotEdited) is not written either; that is what the
    // caller learns.
    if (result != EditResult::kAdded || !file.Replace(edited))
        return Report(std::string("Info.plist could not be written") + kNotInstalled, 1);

    return Report("SUCCESS - device " + model.friendlyName + " was installed", 0);
}

} // namespace ifdenrol
