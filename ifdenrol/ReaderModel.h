// The reader model given on the command line, checked before the bundle's file is touched.
#pragma once

#include <string>

namespace ifdenrol {

// A vendor or product id in the form the driver bundles use: "0x" and 1 to 4 hex digits.
bool IsValidUsbId(const std::string& id);

// The value of an id as the bundles write it: "0x" or "0X" and hexadecimal digits, leading
// zeros allowed. False for any other text and for a value above 0xFFFF, which no USB id has.
bool UsbIdValue(const std::string& text, unsigned long& value);

// A friendly name is valid UTF-8 of 1 to kMaxNameChars characters with no control characters.
constexpr size_t kMaxNameChars = 200;
bool IsValidFriendlyName(const std::string& name);

// The name as element text of the property list: '&', '<' and '>' become entities.
std::string XmlEscape(const std::string& text);

struct ReaderModel {
    std::string vendorId;
    std::string productId;
    std::string friendlyName; // as typed; escaped only when written into the file
};

} // namespace ifdenrol
