#pragma once
// The common frame of the exported card-command functions: null checks, one command object on
// the stack, send, status word, reply copy, and the error classes mapped to codes.
#include <cstring>
#include <utility>

#include "card/Apdu.h"
#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "card/TalkResult.h"

namespace NIMBALib {

// The classes the command functions map; every other exception gives 1.
template <class Body>
int32_t commandFrame(Body&& body) noexcept
{
    return talkFrame<ReaderNotOpenError, InvalidParametersError, NoStatusAvailableError,
                     MissingParametersError, LeOutOfRangeError, KeyIDOutOfRangeError,
                     SecureMessagingError, SecureMessagingBufferTooSmallError>(
        std::forward<Body>(body));
}

// The response data of a sent command into the caller's buffer: only after 90 00 or 61xx; more
// data than the capacity gives 27 with the first capacity bytes copied and the length kept.
int32_t CopyReply(Apdu& command, uint16_t status, uint8_t* reply, uint32_t* replyLength);
// The same copy whatever the status word.
int32_t CopyResponseData(Apdu& command, uint8_t* reply, uint32_t* replyLength);

template <class Command, class... Args>
int32_t RunCommand(void* handle, uint16_t* sw, Args... args) noexcept
{
    if (handle == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr)
        return kTalkBadArgument;
    return commandFrame([&]() -> int32_t {
        Command command(args...);
        if (command.send(*talkerFromHandle(handle), nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        *sw = command.status();
        return kTalkOK;
    });
}

template <class Command, class... Args>
int32_t RunReplyCommand(void* handle, uint8_t* reply, uint32_t* replyLength, uint16_t* sw,
                        Args... args) noexcept
{
    if (handle == nullptr)
        return kTalkNullHandle;
    if (sw == nullptr || reply == nullptr || replyLength == nullptr)
        return kTalkBadArgument;
    return commandFrame([&]() -> int32_t {
        Command command(args...);
        if (command.send(*talkerFromHandle(handle), nullptr, nullptr) != 0)
            return kTalkTransmitFailed;
        const uint16_t status = command.status();
        *sw = status;
        return CopyReply(command, status, reply, replyLength);
    });
}

} // namespace NIMBALib
