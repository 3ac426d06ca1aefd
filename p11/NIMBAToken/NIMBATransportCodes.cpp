// The transport codes: environment, root-owned configuration file, built-in defaults.
#include "NIMBAToken/NIMBATransportCodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "services/BoundedFile.h"
#include "services/EnvServices.h"
#include "services/ZetPaths.h"

namespace NimbaTransportCodes {

namespace {

const char kDefaultTransportPIN[] = "9476";
const char kDefaultTransport2Code[] = "000000";
// sizeof counts the closing zero, so the array must measure 7 for a code of 6. A default of
// another length would break the fixed length that Transport2Code promises.
static_assert(sizeof kDefaultTransport2Code == kTransport2Length + 1, "six characters");

// The configuration file's bytes, or nothing when it is missing or not to be trusted.
OSServices::WipedBytes ReadConfig()
{
    OSServices::WipedBytes content;
    const std::string path = ConfigFile();
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging when the path names a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return content;
    struct stat st;
    // The check runs on the open descriptor, not the path, so the file judged is the file read
    // even if the name is replaced meanwhile.
    const bool trusted = ::fstat(fd, &st) == 0 && OSServices::IsRootSetting(st);
    // A failed read may leave part of the file behind; clearing it makes every failure look like a
    // missing file to the caller.
    if (!trusted || !OSServices::ReadBoundedFd(fd, kMaxConfigFileSize, content))
        content.clear();
    ::close(fd);
    return content;
}

// The value of "name=" in the configuration file.
bool ConfigValue(const char* name, OSServices::WipedBytes& value)
{
    const OSServices::WipedBytes config = ReadConfig();
    return ConfigValueOf(config.data(), config.size(), name, value);
}

bool Printable(const OSServices::WipedBytes& value)
{
    // An empty value passes, so callers test emptiness or length themselves.
    return std::all_of(value.begin(), value.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

OSServices::WipedBytes FromText(const char* text)
{
    return OSServices::WipedBytes(text, text + std::strlen(text));
}

} // namespace

bool ConfigValueOf(const uint8_t* config, std::size_t length, const char* name,
                   OSServices::WipedBytes& value)
{
    value.clear();
    if (config == nullptr || name == nullptr)
        return false;
    const std::size_t nameLength = std::strlen(name);
    const uint8_t* line = config;
    const uint8_t* const end = config + length;
    while (line < end) {
        const uint8_t* lineEnd = std::find(line, end, static_cast<uint8_t>('\n'));
        const uint8_t* stop = lineEnd;
        if (stop != line && *(stop - 1) == '\r')
            --stop;
        const std::size_t lineLength = static_cast<std::size_t>(stop - line);
        // The strict comparison keeps line[nameLength] inside the line. For "TransportPIN=12" the
        // name takes 12 of 15 bytes, '=' sits at index 12 and the value starts at 13.
        if (lineLength > nameLength && line[0] != '#' && std::memcmp(line, name, nameLength) == 0 &&
            line[nameLength] == '=') {
            // The first match ends the search even with an empty value; a later line of the same
            // name is not consulted.
            value.assign(line + nameLength + 1, stop);
            return true;
        }
        // A last line without a newline stops at end, as one step further would leave the buffer.
        line = lineEnd == end ? end : lineEnd + 1;
    }
    return false;
}

std::string ConfigFile()
{
    return ZetPaths::EtcFile("zetTransportCodes.cfg");
}

OSServices::WipedBytes TransportPIN()
{
    char* environment = nullptr;
    unsigned long length = 0;
    OSServices::GetTransparentPINValue(true, &environment, &length);
    if (environment != nullptr) {
        // The setting's length counts its terminator; the PIN is the text alone.
        const std::size_t n = ::strnlen(environment, length);
        OSServices::WipedBytes pin(environment, environment + n);
        // The PIN has been copied by now. explicit_bzero is used because a plain memset before
        // delete[] may be optimized away.
        explicit_bzero(environment, length);
        delete[] environment;
        if (!pin.empty())
            return pin;
    }
    OSServices::WipedBytes configured;
    if (ConfigValue("TransportPIN", configured) && !configured.empty() && Printable(configured))
        return configured;
    return FromText(kDefaultTransportPIN);
}

OSServices::WipedBytes Transport2Code()
{
    OSServices::WipedBytes configured;
    if (ConfigValue("Transport2Code", configured) && configured.size() == kTransport2Length &&
        Printable(configured))
        return configured;
    return FromText(kDefaultTransport2Code);
}

} // namespace NimbaTransportCodes
