// Command transmission of the PC/SC talker: secure-messaging wrap, the T=0 rule for case 4
// commands, one resend after 6Cxx, GET RESPONSE after 61xx, and the APDU trace.
#include "card/ApduTrace.h"
#include "card/NIMBAErrors.h"
#include "card/PcscTalker.h"
#include "card/ScratchBytes.h"
#include "services/WipedBytes.h"

#include <algorithm>
#include <cstring>

namespace NIMBALib {

namespace {

// Response data gathered over the GET RESPONSE exchanges of one command.
constexpr uint32_t kAccumulatorSize = 65536;
// pcscd answers success with no bytes when a mute card's socket closes: an answer without a
// status word is a failed exchange.
constexpr LONG kNoStatusWord = static_cast<LONG>(SCARD_E_NOT_TRANSACTED);

// The plain command's ISO case and whether its last byte is Le.
bool endsWithLe(const uint8_t* c, uint32_t n)
{
    if (n == 5)
        return true;
    return n > 5 && c[4] != 0 && n == 6u + c[4];
}

} // namespace

int32_t PcscTalker::transmit(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                             uint64_t* replyLength, uint8_t* traceArea, uint32_t* traceLength,
                             uint32_t le)
{
    try {
        return transmitChecked(command, commandLength, reply, replyLength, traceArea, traceLength,
                               le);
    } catch (const Error&) {
        throw;
    } catch (...) {
        throw FailureError();
    }
}

int32_t PcscTalker::transmitChecked(const uint8_t* command, uint32_t commandLength, uint8_t* reply,
                                    uint64_t* replyLength, uint8_t* traceArea,
                                    uint32_t* traceLength, uint32_t le)
{
    if (m_disconnected)
        throw ReaderDisconnectedError();
    ApduTrace trace = !m_trace.empty()
                          ? ApduTrace::bounded(m_trace.data(), &m_traceLength, m_traceCapacity)
                      : (traceArea && traceLength) ? ApduTrace::unbounded(traceArea, traceLength)
                                                   : ApduTrace::none();
    if (!m_card)
        throw ReaderNotOpenError();
    if (!command || !reply || !replyLength)
        throw InvalidParametersError();
    // A command shorter than its header is no command (on some readers a single byte is a
    // control message that powers the card off), and one longer than any APDU the talker may
    // send is refused before a byte of it is copied.
    const size_t longest = std::min<size_t>(kMaxCommandLength, m_maxRequestSize);
    if (commandLength < kApduHeaderLength || commandLength > longest)
        throw InvalidParametersError();

    // PC/SC lengths are DWORDs; a larger capacity than the talker can ever receive is no help.
    const uint64_t capacity64 = *replyLength;
    const uint32_t capacity =
        capacity64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(capacity64);
    const bool sm = m_smInUse;
    const bool t0 = m_activeProtocol == SCARD_PROTOCOL_T0;
    const SCARD_IO_REQUEST* pci = t0 ? SCARD_PCI_T0 : SCARD_PCI_T1;

    // Every buffer of the exchange may hold a PIN, a key or deciphered data: all are wiped when
    // they are released. The caller's command is only read: every change goes to this copy.
    OSServices::WipedBytes plainCmd(command, command + commandLength);
    uint32_t plainLength = commandLength;

    // A wrapped command is never longer than NIMBASM::kMaxWrappedLength, whatever room it has.
    OSServices::WipedBytes sendBuf(
        sm ? std::min<size_t>(m_maxRequestSize, NIMBASM::kMaxWrappedLength) : 0);
    ScratchBytes recvBuf(sm ? m_maxReplySize : 0);
    OSServices::WipedBytes accumulator;
    uint32_t accumulated = 0;

    const bool secretCommand = isSecretCommand(command, commandLength);
    const bool secretAnswer = isSecretAnswer(command, commandLength);
    // Under secure messaging a secret data field is seen in the trace only enciphered.
    const bool tracePlainCommand = !(sm && secretCommand && hasDataField(command, commandLength));

    uint8_t isoCase = 0;
    const uint8_t* out = plainCmd.data();
    uint32_t outLength = plainLength;

    // Wrap (under secure messaging) and apply the T=0 rule to what goes on the wire.
    auto prepare = [&]() {
        if (sm) {
            uint32_t wrappedLength = m_maxRequestSize;
            m_sm.EncryptApdu(plainCmd.data(), plainLength, sendBuf.data(), &wrappedLength, isoCase);
            out = sendBuf.data();
            outLength = wrappedLength;
        } else {
            out = plainCmd.data();
            outLength = plainLength;
        }
        if (t0 && outLength > 5 && outLength == 6u + out[4]) {
            --outLength;
            if (le == 0)
                le = out[outLength];
            if (!sm)
                plainLength = outLength;
        }
    };
    auto traceCommand = [&]() {
        if (tracePlainCommand)
            trace.command("C-APDU\t", plainCmd.data(), plainLength, secretCommand);
        if (sm)
            trace.plain("    SM\t", out, outLength);
    };

    uint32_t current = 0;    // length of the reply in the caller's buffer
    uint32_t wireLength = 0; // length of the wrapped answer in the receive buffer
    const bool chained = (command[0] & 0x10) != 0;

    // One exchange. Without secure messaging the answer lands in the caller's reply with room as
    // its capacity. Under secure messaging it lands in the receive buffer and is unwrapped there;
    // the plain answer must fit room, then the caller's capacity, before it is copied out.
    auto exchange = [&](const uint8_t* bytes, uint32_t length, uint32_t room) -> LONG {
        current = 0;
        wireLength = 0;
        const DWORD limit = sm ? m_maxReplySize : room;
        DWORD got = limit;
        const LONG rv = zetSCardTransmit(m_card, pci, bytes, length, nullptr,
                                         sm ? recvBuf.data() : reply, &got, false);
        if (rv != SCARD_S_SUCCESS)
            return rv;
        if (got < 2 || got > limit)
            return kNoStatusWord;
        if (!sm) {
            current = static_cast<uint32_t>(got);
            return SCARD_S_SUCCESS;
        }
        wireLength = static_cast<uint32_t>(got);
        if (wireLength > 2) {
            // The plain answer is shorter than its wrapped form.
            OSServices::WipedBytes unwrapped(wireLength);
            uint32_t plain = wireLength;
            m_sm.DecryptApdu(isoCase, recvBuf.data(), wireLength, unwrapped.data(), &plain);
            if (plain > room)
                throw SecureMessagingBufferTooSmallError();
            if (plain > capacity)
                throw ReplyBufferTooShortError();
            std::memcpy(reply, unwrapped.data(), plain);
            current = plain;
            return SCARD_S_SUCCESS;
        }
        // A bare status word. Error words and 61xx may come unprotected, success may not (a
        // forged 90 00 would pass for a protected VERIFY), except for an intermediate chained
        // piece, which the card may acknowledge in clear.
        const uint8_t* raw = recvBuf.data();
        if (!chained && (raw[0] == 0x90 && (raw[1] == 0x00 || raw[1] == 0x01)))
            throw SecureMessagingError();
        if (capacity < 2)
            throw ReplyBufferTooShortError();
        std::memcpy(reply, raw, 2);
        current = 2;
        return SCARD_S_SUCCESS;
    };
    auto traceReply = [&]() {
        if (sm && wireLength > 2)
            trace.plain("    SM\t", recvBuf.data(), wireLength);
        trace.reply("R-APDU\t", reply, current, secretAnswer);
    };
    auto append = [&](const uint8_t* data, uint32_t n) {
        if (n > kAccumulatorSize - accumulated)
            throw ReplyBufferTooShortError();
        accumulator.insert(accumulator.end(), data, data + n);
        accumulated += n;
    };

    prepare();
    // Whether the last byte sent is Le, and only then may a 6Cxx answer be resent with its
    // length: anything else would put SW2 into a data byte.
    const bool hadLe = sm ? endsWithLe(plainCmd.data(), plainLength)
                          : endsWithLe(plainCmd.data(), plainLength) && outLength == plainLength;
    traceCommand();

    LONG rv = exchange(out, outLength, capacity);
    bool followWrongLength = true;
    if (rv == SCARD_S_SUCCESS && current >= 2 && reply[current - 2] == 0x6C) {
        if (hadLe) {
            traceReply();
            plainCmd[plainLength - 1] = reply[current - 1];
            prepare();
            traceCommand();
            rv = exchange(out, outLength, capacity);
        } else {
            followWrongLength = false;
        }
    }
    if (rv != SCARD_S_SUCCESS) {
        trace.error(static_cast<int32_t>(rv));
        return static_cast<int32_t>(rv);
    }

    bool dataTaken = false;
    while (rv == SCARD_S_SUCCESS && ((current >= 2 && reply[current - 2] == 0x61) ||
                                     (followWrongLength && current == 2 && reply[0] == 0x6C))) {
        if (current > 2) {
            append(reply, current - 2);
            dataTaken = true;
        }
        if (le != 0 && accumulated >= le) {
            accumulated = le;
            break;
        }
        traceReply();
        uint32_t n = reply[current - 1] ? reply[current - 1] : 256;
        if (!sm) {
            if (le != 0 && n > le)
                n = le;
            if (n + 2 > capacity)
                throw ReplyBufferTooShortError();
        }
        const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, static_cast<uint8_t>(n & 0xFF)};
        trace.command("C-APDU\t", getResponse, 5, false);
        rv = exchange(getResponse, 5, n + 2);
        dataTaken = false;
        followWrongLength = true;
    }

    if (rv != SCARD_S_SUCCESS) {
        trace.error(static_cast<int32_t>(rv));
        return static_cast<int32_t>(rv);
    }
    traceReply();
    if (!dataTaken && current > 2)
        append(reply, current - 2);

    if (accumulated > 0) {
        if (static_cast<uint64_t>(accumulated) + 2 > capacity)
            throw ReplyBufferTooShortError();
        const uint8_t sw1 = reply[current - 2];
        const uint8_t sw2 = reply[current - 1];
        std::memcpy(reply, accumulator.data(), accumulated);
        reply[accumulated] = sw1;
        reply[accumulated + 1] = sw2;
        *replyLength = accumulated + 2;
    } else {
        *replyLength = current;
    }
    return SCARD_S_SUCCESS;
}

} // namespace NIMBALib
