// Exported functions with rules of their own: file deletion, challenge, selection, opening and
// closing secure messaging, and carrying keys and counter between talkers.
#include <algorithm>

#include "card/commands/NIMBACard.h"
#include "card/commands/NIMBACardCommands.h"
#include "card/commands/NIMBACardFrame.h"
#include "card/commands/SelectResponseParser.h"

using namespace NIMBALib;

namespace NIMBALib {

// Data is handed over only for 90 00 and for any 61 xx, such as 0x6110. For another status the
// result is still kTalkOK and both reply and *replyLength keep their old contents, so a caller
// must look at the status before using them.
int32_t CopyReply(Apdu& command, uint16_t status, uint8_t* reply, uint32_t* replyLength)
{
    if (status != 0x9000 && (status >> 8) != 0x61)
        return kTalkOK;
    return CopyResponseData(command, reply, replyLength);
}

// On entry *replyLength is the room in reply, on success it becomes the number of bytes copied. It
// must not be null, and an answer without data sets it to 0.
int32_t CopyResponseData(Apdu& command, uint8_t* reply, uint32_t* replyLength)
{
    const uint8_t* from = command.begin();
    const uint32_t available = from != nullptr ? static_cast<uint32_t>(command.end() - from) : 0;
    // With 32 bytes available and room for 16, the first 16 are copied and *replyLength stays 16;
    // the needed length is not reported.
    if (available > *replyLength) {
        std::copy(from, from + *replyLength, reply);
        return kTalkReplyBufferTooShort;
    }
    if (available != 0)
        std::copy(from, from + available, reply);
    *replyLength = available;
    return kTalkOK;
}

} // namespace NIMBALib

namespace {

constexpr uint32_t kChallengeLength = 32;

// Sends an open command; after exactly 90 00 the talker takes the keys, mixed with the first 32
// bytes of the card's answer when it sent any, and turns secure messaging on.
template <class Command>
int32_t OpenSecureMessaging(void* handle, const uint8_t* hostValue, uint32_t hostValueLength,
                            const uint8_t* keys, uint32_t keyLength, uint16_t* sw, bool macKeyAt16)
{
    // The arguments are tested before commandFrame is entered, so these two results do not depend
    // on how it maps exceptions.
    if (handle == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr)
        return kTalkBadArgument;
    return commandFrame([&]() -> int32_t {
        IApduTalker& talker = *talkerFromHandle(handle);
        Command command(hostValue, hostValueLength);
        // When sending fails, *sw is not written and the talker's keys and mode are left alone.
        if (command.send(talker, nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        const uint16_t status = command.status();
        *sw = status;
        // A refusal by the card is not a failure of the call: it returns kTalkOK with the status
        // in *sw, and no keys are installed. Even 61 xx ends here, although CopyReply accepts it.
        if (status != 0x9000)
            return kTalkOK;

        // Either branch starts the new session with a counter of eight zero bytes.
        uint8_t counter[8] = {};
        const uint8_t* from = command.begin();
        if (from != nullptr) {
            // The card's challenge enters the session keys: its copy wipes itself.
            WipedBytes challenge(kChallengeLength);
            // Limits the copy to what arrived and to what fits: of a 40-byte answer the first 32
            // bytes are used, and a shorter one is not read past its end.
            const uint32_t n =
                std::min<uint32_t>(static_cast<uint32_t>(command.end() - from), kChallengeLength);
            std::copy(from, from + n, challenge.begin());
            talker.NIMBASetSecureMessagingKeysWithChallenge(keys, keyLength, challenge.data(),
                                                            kChallengeLength, counter, macKeyAt16);
        } else {
            talker.NIMBASetSecureMessagingKeys(keys, keyLength, counter, macKeyAt16);
        }
        // Comes last, after the keys and counter are in place, because messages sent from here on
        // are to be protected with them.
        talker.NIMBAStartSecureMessaging();
        return kTalkOK;
    });
}

} // namespace

ZET_EXPORT TalkResult NIMBACardDeleteFile(void* talker, uint16_t* sw)
{
    // The braces give the argument the type uint8_t; a bare 0 would be passed to the template as
    // an int. This byte is all that distinguishes deleting a file from deleting a DF.
    return RunCommand<NIMBACardDeleteFileApdu>(talker, sw, uint8_t{0});
}

ZET_EXPORT TalkResult NIMBACardDeleteDF(void* talker, uint16_t* sw)
{
    return RunCommand<NIMBACardDeleteFileApdu>(talker, sw, uint8_t{1});
}

ZET_EXPORT TalkResult NIMBACardGetChallenge(void* talker, uint8_t* buffer, uint32_t* length,
                                            uint16_t* sw)
{
    // *length has two roles on entry, the number of bytes to ask the card for and the room in
    // buffer, which is why 0 is refused. On success it holds the number received.
    if (talker == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr || buffer == nullptr || length == nullptr || *length == 0)
        return kTalkBadArgument;
    return commandFrame([&]() -> int32_t {
        NIMBACardGetChallengeApdu command(*length);
        if (command.send(*talkerFromHandle(talker), nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        *sw = command.status();
        // Copied whatever the status; more than was asked for does not fit the buffer.
        return CopyResponseData(command, buffer, length);
    });
}

ZET_EXPORT TalkResult NIMBACardSelectFile(void* talker, uint8_t p1, const uint8_t* data,
                                          uint32_t dataLength, SelectResponse* record, uint16_t* sw)
{
    if (talker == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr)
        return kTalkBadArgument;
    // This function's list leaves InvalidParametersError to the generic code, so a path no
    // command could carry is refused here, before it is copied.
    if (data != nullptr && dataLength > kMaxCommandLength)
        return kTalkBadArgument;
    // The errors listed here are the ones this function reports individually, so adding or
    // removing one changes the code a caller sees for it.
    return talkFrame<ReaderNotOpenError, NoStatusAvailableError, MissingParametersError,
                     LeOutOfRangeError, KeyIDOutOfRangeError, ApduTypeMismatchError,
                     ApduResponseDataError, SecureMessagingError,
                     SecureMessagingBufferTooSmallError>([&]() -> int32_t {
        // Whether a record was supplied decides the command itself, through the first argument,
        // and not just what happens to the answer afterwards.
        NIMBACardSelectFileApdu command(record != nullptr, p1, data, dataLength);
        if (command.send(*talkerFromHandle(talker), nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        *sw = command.status();
        // Parsing does not depend on the status, so *sw has to be checked before the record's
        // contents are relied on.
        if (record != nullptr)
            ParseSelectResponse(command, *record);
        return kTalkOK;
    });
}

ZET_EXPORT TalkResult NIMBACardOpenSecureMessaging(void* talker, const uint8_t* hostValue,
                                                   uint32_t hostValueLength, const uint8_t* keys,
                                                   uint32_t keyLength, uint16_t* sw)
{
    // The last argument is macKeyAt16, false here and true for the elliptic-curve variant below;
    // it is passed on unchanged to the talker along with the keys.
    return OpenSecureMessaging<NIMBACardOpenSecureMessagingApdu>(talker, hostValue, hostValueLength,
                                                                 keys, keyLength, sw, false);
}

ZET_EXPORT TalkResult NIMBACardOpenECCSecureMessaging(void* talker, const uint8_t* hostValue,
                                                      uint32_t hostValueLength, const uint8_t* keys,
                                                      uint32_t keyLength, uint16_t* sw)
{
    return OpenSecureMessaging<NIMBACardOpenECCSecureMessagingApdu>(
        talker, hostValue, hostValueLength, keys, keyLength, sw, true);
}

ZET_EXPORT TalkResult NIMBACardOpenSecureMessagingNotInTalker(void* talker,
                                                              const uint8_t* hostValue,
                                                              uint32_t hostValueLength,
                                                              uint16_t* sw)
{
    // Takes no keys and so installs none: the caller sees only the status, and can hand keys and
    // counter over later with NIMBATalkerSetSecureMessagingKeysAndCounter.
    return RunCommand<NIMBACardOpenSecureMessagingApdu>(talker, sw, hostValue, hostValueLength);
}

ZET_EXPORT TalkResult NIMBACardCloseSecureMessaging(void* talker, uint16_t* sw)
{
    if (talker == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr)
        return kTalkBadArgument;
    return commandFrame([&]() -> int32_t {
        IApduTalker& t = *talkerFromHandle(talker);
        NIMBACardCloseSecureMessagingApdu command;
        // The close command and its answer travel in clear; keys and counter stay.
        t.NIMBAEndSecureMessaging();
        // Secure messaging has already been switched off at this point, so it stays off whether
        // the send succeeds or the card refuses.
        if (command.send(t, nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        *sw = command.status();
        return kTalkOK;
    });
}

ZET_EXPORT TalkResult NIMBATalkerGetSecureMessagingKeysAndCounter(void* talker, uint8_t* keys,
                                                                  uint32_t* keyLength,
                                                                  uint8_t* counter)
{
    if (talker == nullptr)
        return kTalkNullHandle;
    if (keys == nullptr || keyLength == nullptr || counter == nullptr)
        return kTalkBadArgument;
    return talkFrame<ReaderNameAlreadySetError, ReaderNameNotSetError, ReaderAlreadyOpenError,
                     EstablishContextFailedError, ReaderConnectFailedError, UndefinedProtocolError>(
        [&]() -> int32_t {
            // Nothing is sent to the card; the talker fills all three outputs, which is why none
            // of them may be null.
            talkerFromHandle(talker)->NIMBAGetSecureMessagingKeys(keys, keyLength, counter);
            return kTalkOK;
        });
}

ZET_EXPORT TalkResult NIMBATalkerSetSecureMessagingKeysAndCounter(void* talker, const uint8_t* keys,
                                                                  uint32_t keyLength,
                                                                  uint8_t macKeyAt16,
                                                                  const uint8_t* counter)
{
    if (talker == nullptr)
        return kTalkNullHandle;
    if (keys == nullptr || counter == nullptr)
        return kTalkBadArgument;
    return talkFrame<ReaderNameAlreadySetError, ReaderNameNotSetError, ReaderAlreadyOpenError,
                     EstablishContextFailedError, ReaderConnectFailedError, UndefinedProtocolError>(
        [&]() -> int32_t {
            // Any non-zero macKeyAt16 counts as true. Secure messaging is not started here, only
            // keys and counter are set; the open functions pass the same method a counter of eight
            // bytes.
            talkerFromHandle(talker)->NIMBASetSecureMessagingKeys(keys, keyLength, counter,
                                                                  macKeyAt16 != 0);
            return kTalkOK;
        });
}
