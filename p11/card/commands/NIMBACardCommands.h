#pragma once
// The NIMBA card commands. Each constructor sets header, data field and Le and refuses bad
// arguments (MissingParametersError, InvalidParametersError) before anything is sent; the
// exported function of the same name without "Apdu" passes its arguments on in the same order.
#include <cstdint>

#include "card/Apdu.h"
#include "services/WipedBytes.h"

namespace NIMBALib {

using OSServices::WipedBytes;

// The marked key reference: k | 0x80, except that 0 stays 0.
inline uint8_t MarkedKey(uint8_t k)
{
    return k != 0 ? static_cast<uint8_t>(k | 0x80) : 0;
}
inline uint8_t HiByte(uint16_t v)
{
    return static_cast<uint8_t>(v >> 8);
}
inline uint8_t LoByte(uint16_t v)
{
    return static_cast<uint8_t>(v & 0xFF);
}
inline bool Present(const uint8_t* data, uint32_t length)
{
    return data != nullptr && length != 0;
}

// A length written by the command builders themselves: 81 LL below 256, 82 HH LL up to 65535;
// anything longer cannot be expressed and is refused (InvalidParametersError).
void AppendExplicitLength(WipedBytes& out, std::size_t length);
// Appends the bytes when present; more than a command's data field can hold is refused
// (InvalidParametersError) before anything is copied.
void AppendBytes(WipedBytes& out, const uint8_t* data, uint32_t length);
// Appends "name\r\n" and a terminating zero at buffer + *length and counts name + 2.
void WriteCommandName(uint8_t* buffer, uint32_t* length, const char* name);

} // namespace NIMBALib

// Declares a command class: constructor arguments and the name its trace line carries.
#define NIMBA_COMMAND(Name, Trace, Args)                                                           \
    class Name : public NIMBALib::Apdu {                                                           \
    public:                                                                                        \
        explicit Name Args;                                                                        \
        void printCmd(uint8_t* buffer, uint32_t* length) override                                  \
        {                                                                                          \
            NIMBALib::WriteCommandName(buffer, length, Trace);                                     \
        }                                                                                          \
    };

// ---- card state and data objects ----
NIMBA_COMMAND(NIMBACardActivateApdu, "ActivateApdu", ())
NIMBA_COMMAND(NIMBACardDeactivateApdu, "DeactivateApdu", ())
NIMBA_COMMAND(NIMBACardClearSecurityStatusApdu, "ClearSecurityStatusApdu",
              (const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardInvalidateAllTicketsApdu, "NIMBACardInvalidateAllTicketsApdu", ())
NIMBA_COMMAND(NIMBACardGetDataApdu, "GetDataApdu", (uint16_t identifier, uint16_t tag))
NIMBA_COMMAND(NIMBACardPutDataApdu, "PutDataApdu",
              (uint8_t tag, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardGetCapabilitiesApdu, "NIMBACardGetCapabilitiesApdu", (uint16_t tag))
NIMBA_COMMAND(NIMBACardGetSecurityStatusApdu, "NIMBACardGetSecurityStatusApdu", ())
NIMBA_COMMAND(NIMBACardGetChallengeApdu, "GetChallengeApdu", (uint32_t le))
NIMBA_COMMAND(NIMBACardGetResponseApdu, "GetResponseApdu", (uint8_t le))

// ---- files ----
NIMBA_COMMAND(NIMBACardSelectAppletApdu, "SelectAppletApdu", (const uint8_t* aid, uint32_t length))
NIMBA_COMMAND(NIMBACardSelectFileApdu, "SelectFileApdu",
              (bool replyWanted, uint8_t p1, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardListFilesApdu, "ListFilesApdu", (uint8_t p1))
NIMBA_COMMAND(NIMBACardDeleteFileApdu, "DeleteFileApdu", (uint8_t p1))
NIMBA_COMMAND(OneChunkReadBinaryApdu, "ReadBinaryApdu", (uint16_t offset, uint8_t sfi))
NIMBA_COMMAND(OneChunkUpdateBinaryApdu, "UpdateBinaryApdu", (uint16_t offset, uint8_t sfi))
NIMBA_COMMAND(NIMBACardReadBinaryExApdu, "ReadBinaryExApdu", (uint8_t value, uint16_t le))
NIMBA_COMMAND(NIMBACardUpdateBinaryExApdu, "UpdateBinaryExApdu",
              (uint16_t value, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardReallocateBinaryFileApdu, "ReallocateBinaryFileApdu",
              (uint8_t reference, uint8_t mode, uint16_t firstSize, uint16_t secondSize,
               const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardUpdateFileAttributesApdu, "UpdateFileAttributesApdu",
              (uint8_t reference, const uint8_t* name, uint32_t nameLength, const uint8_t* sec,
               uint32_t secLength))
NIMBA_COMMAND(NIMBACardUpdateDFAttributesApdu, "UpdateDFAttributesApdu",
              (uint8_t reference, const uint8_t* name, uint32_t nameLength, const uint8_t* sec,
               uint32_t secLength))
NIMBA_COMMAND(NIMBACardUpdateKeyAttributesApdu, "UpdateKeyAttributesApdu",
              (uint8_t key, const uint8_t* name, uint32_t nameLength, const uint8_t* proprietary,
               uint32_t proprietaryLength, const uint8_t* sec, uint32_t secLength))

// ---- authentication and PINs ----
NIMBA_COMMAND(NIMBACardExternalAuthApdu, "ExternalAuthApdu",
              (uint8_t key, const uint8_t* data, uint32_t length, const uint8_t* second,
               uint32_t secondLength))
NIMBA_COMMAND(NIMBACardExternalAuthAndGetTicketApdu, "NIMBACardExternalAuthAndGetTicketApdu",
              (uint8_t key, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardExternalAuthTicketApdu, "NIMBACardExternalAuthTicketApdu",
              (uint8_t key, const uint8_t* ticket, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardInternalAuthApdu, "InternalAuthApdu",
              (uint8_t key, const uint8_t* data, uint32_t length, const uint8_t* second,
               uint32_t secondLength))
NIMBA_COMMAND(NIMBACardVerifyPINApdu, "VerifyPINApdu",
              (uint8_t key, const uint8_t* pin, uint32_t length))
NIMBA_COMMAND(NIMBACardSecureVerifyPINApdu, "NIMBACardSecureVerifyPINApdu",
              (uint8_t key, const uint8_t* pin, uint32_t length))
NIMBA_COMMAND(NIMBACardVerifyPINAndGetTicketApdu, "NIMBACardVerifyPINAndGetTicketApdu",
              (uint8_t key, const uint8_t* pin, uint32_t length))
NIMBA_COMMAND(NIMBACardSecureVerifyPINAndGetTicketApdu, "NIMBACardSecureVerifyPINAndGetTicketApdu",
              (uint8_t key, const uint8_t* pin, uint32_t length))
NIMBA_COMMAND(NIMBACardVerifyTicketApdu, "NIMBACardVerifyTicketApdu",
              (uint8_t key, const uint8_t* ticket, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardVerifyBioTicketApdu, "NIMBACardVerifyBioTicketApdu",
              (uint8_t key, const uint8_t* ticket, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardUnlockKeyApdu, "UnlockKeyApdu", (uint8_t key))
NIMBA_COMMAND(NIMBACardResetRetryCounterApdu, "ResetRetryCounterApdu",
              (uint8_t key, const uint8_t* first, uint32_t firstLength, const uint8_t* second,
               uint32_t secondLength))
NIMBA_COMMAND(NIMBACardDeleteBioFingersApdu, "NIMBACardDeleteBioFingersApdu",
              (uint8_t key, const uint8_t* fingers, uint32_t count))

// ---- keys and cryptography ----
NIMBA_COMMAND(NIMBACardGenerateKeyPairApdu, "GenerateKeyPairApdu",
              (uint8_t algorithm, uint8_t key, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardGenerateSMKeyPairApdu, "GenerateSMKeyPairApdu", ())
NIMBA_COMMAND(NIMBACardGenerateECCMKeyPairApdu, "NIMBACardGenerateECCMKeyPairApdu",
              (const uint8_t* c1, uint32_t l1, const uint8_t* c2, uint32_t l2, const uint8_t* c3,
               uint32_t l3, const uint8_t* c4, uint32_t l4, const uint8_t* c5, uint32_t l5))
NIMBA_COMMAND(NIMBACardGetPublicKeyApdu, "GetPublicKeyApdu", (uint8_t mark, uint8_t key))
NIMBA_COMMAND(NIMBACardGetECCPublicDataApdu, "NIMBACardGetECCPublicDataApdu",
              (uint8_t a, uint8_t b, uint8_t c))
NIMBA_COMMAND(NIMBACardGetBioPublicDataApdu, "NIMBACardGetBioPublicDataApdu",
              (uint8_t a, uint8_t b))
NIMBA_COMMAND(NIMBACardEstablishSharedSecretApdu, "NIMBACardEstablishSharedSecretApdu",
              (uint8_t key, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardSignApdu, "SignApdu",
              (uint8_t key, const uint8_t* input, uint32_t inputLength, const uint8_t* prefix,
               uint32_t prefixLength))
NIMBA_COMMAND(NIMBACardVerifyApdu, "VerifyApdu",
              (uint8_t key, const uint8_t* data, uint32_t length, const uint8_t* signature,
               uint32_t signatureLength))
NIMBA_COMMAND(NIMBACardEncryptApdu, "EncryptApdu",
              (uint8_t key, const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardDecryptApdu, "DecryptApdu",
              (uint8_t key, const uint8_t* data, uint32_t length))

// ---- secure messaging ----
NIMBA_COMMAND(NIMBACardOpenSecureMessagingApdu, "OpenSecureMessagingApdu",
              (const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardOpenECCSecureMessagingApdu, "NIMBACardOpenECCSecureMessagingApdu",
              (const uint8_t* data, uint32_t length))
NIMBA_COMMAND(NIMBACardCloseSecureMessagingApdu, "CloseSecureMessagingApdu", ())

// ---- chunked transfers ----

// Reads `length` bytes from `offset` in READ BINARY commands of at most 256 bytes. After send
// returned 0, status is the last chunk's (90 00 once every byte asked for has arrived) and
// begin ... end hold the bytes read. An object sends once.
class NIMBACardReadBinaryApdu : public NIMBALib::Apdu {
public:
    NIMBACardReadBinaryApdu(uint16_t offset, uint16_t length, uint8_t sfi);
    ~NIMBACardReadBinaryApdu() override;
    NIMBACardReadBinaryApdu(const NIMBACardReadBinaryApdu&) = delete;
    NIMBACardReadBinaryApdu& operator=(const NIMBACardReadBinaryApdu&) = delete;

    int32_t send(NIMBALib::IApduTalker& talker, uint8_t* trace, uint32_t* traceLength) override;
    void printCmd(uint8_t* buffer, uint32_t* length) override
    {
        NIMBALib::WriteCommandName(buffer, length, "ReadBinaryApdu");
    }

private:
    OSServices::WipedBytes m_buffer;
    uint32_t m_bytesRead = 0;
    uint16_t m_offset;
    uint16_t m_length;
    uint8_t m_sfi;
    bool m_sent = false;
};

// Writes the data from `offset` in UPDATE BINARY commands that need no command chaining. After
// send returned 0, status is the last chunk's. An object sends once.
class NIMBACardUpdateBinaryApdu : public NIMBALib::Apdu {
public:
    NIMBACardUpdateBinaryApdu(uint16_t offset, uint8_t sfi, const uint8_t* data, uint32_t length);
    ~NIMBACardUpdateBinaryApdu() override;
    NIMBACardUpdateBinaryApdu(const NIMBACardUpdateBinaryApdu&) = delete;
    NIMBACardUpdateBinaryApdu& operator=(const NIMBACardUpdateBinaryApdu&) = delete;

    int32_t send(NIMBALib::IApduTalker& talker, uint8_t* trace, uint32_t* traceLength) override;
    void printCmd(uint8_t* buffer, uint32_t* length) override
    {
        NIMBALib::WriteCommandName(buffer, length, "UpdateBinaryApdu");
    }

private:
    // The caller's bytes; the base's data field holds each chunk while it is sent.
    OSServices::WipedBytes m_content;
    uint32_t m_dataLength = 0;
    uint16_t m_offset;
    uint8_t m_sfi;
    bool m_sent = false;
};
