// ifdenrol VENDOR_ID PRODUCT_ID FRIENDLY_NAME INFO_PLIST
// Registers one reader model with a PC/SC driver bundle by adding it as the first element of
// the bundle's ifdVendorID, ifdProductID and ifdFriendlyName arrays. Exit code 0 when the model
// was added, 1 for every refusal; the file is changed only on success.

#include "Enrol.h"

int main(int argc, char* argv[])
{
    return ifdenrol::Run(argc, argv);
}
