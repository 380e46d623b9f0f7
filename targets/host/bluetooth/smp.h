// The Security Manager Protocol of Bluetooth LE (L2CAP channel 6): its PDUs, and pairing by
// LE Secure Connections as initiator (the central) and as responder (the peripheral).
//
// A session serves one link. It is a pure state machine: the owner hands it the PDUs that
// arrive, the link's encryption changes, the user's answer to a numeric comparison and the
// time, and takes from it what to do (PDUs to send, encryption to start, keys, the outcome)
// as events. Times are milliseconds of whatever clock the owner runs on.
//
// Supported: Secure Connections with Just Works or Numeric Comparison, bonding, and the
// distribution of identity keys (IRK and identity address) both ways. Refused with Pairing
// Failed: legacy pairing ("Authentication Requirements"), passkey entry ("Pairing Not
// Supported"), out-of-band data ("OOB Not Available"), a key shorter than the configured
// minimum ("Encryption Key Size"). Values are least significant octet first, as on the air.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bluetooth/smp_crypto.h"

constexpr uint16_t SMP_L2CAP_CID = 0x0006;
constexpr size_t SMP_MTU = 65; // the longest PDU: Pairing Public Key
constexpr uint32_t SMP_TIMEOUT_MS = 30000;

enum SmpCode : uint8_t {
    SmpCodePairingRequest = 0x01,
    SmpCodePairingResponse = 0x02,
    SmpCodePairingConfirm = 0x03,
    SmpCodePairingRandom = 0x04,
    SmpCodePairingFailed = 0x05,
    SmpCodeEncryptionInformation = 0x06,
    SmpCodeCentralIdentification = 0x07,
    SmpCodeIdentityInformation = 0x08,
    SmpCodeIdentityAddressInformation = 0x09,
    SmpCodeSigningInformation = 0x0A,
    SmpCodeSecurityRequest = 0x0B,
    SmpCodePairingPublicKey = 0x0C,
    SmpCodePairingDhKeyCheck = 0x0D,
    SmpCodePairingKeypressNotification = 0x0E,
};

// Pairing Failed reasons.
enum SmpReason : uint8_t {
    SmpReasonPasskeyEntryFailed = 0x01,
    SmpReasonOobNotAvailable = 0x02,
    SmpReasonAuthenticationRequirements = 0x03,
    SmpReasonConfirmValueFailed = 0x04,
    SmpReasonPairingNotSupported = 0x05,
    SmpReasonEncryptionKeySize = 0x06,
    SmpReasonCommandNotSupported = 0x07,
    SmpReasonUnspecified = 0x08,
    SmpReasonRepeatedAttempts = 0x09,
    SmpReasonInvalidParameters = 0x0A,
    SmpReasonDhKeyCheckFailed = 0x0B,
    SmpReasonNumericComparisonFailed = 0x0C,
};

enum SmpIoCapability : uint8_t {
    SmpIoDisplayOnly = 0x00,
    SmpIoDisplayYesNo = 0x01,
    SmpIoKeyboardOnly = 0x02,
    SmpIoNoInputNoOutput = 0x03,
    SmpIoKeyboardDisplay = 0x04,
};

// AuthReq bits.
constexpr uint8_t SMP_AUTH_BONDING = 0x01;
constexpr uint8_t SMP_AUTH_MITM = 0x04;
constexpr uint8_t SMP_AUTH_SC = 0x08;
constexpr uint8_t SMP_AUTH_KEYPRESS = 0x10;
constexpr uint8_t SMP_AUTH_CT2 = 0x20;

// Key distribution bits.
constexpr uint8_t SMP_KEY_ENC = 0x01;  // LTK, EDIV and Rand (legacy pairing only)
constexpr uint8_t SMP_KEY_ID = 0x02;   // IRK and identity address
constexpr uint8_t SMP_KEY_SIGN = 0x04; // CSRK
constexpr uint8_t SMP_KEY_LINK = 0x08;

// The PDUs as they are on the air (the code octet first).
struct __attribute__((packed)) SmpPairingFeatures {
    uint8_t code; // request or response
    uint8_t io_capability;
    uint8_t oob_data_flag;
    uint8_t auth_req;
    uint8_t max_key_size;
    uint8_t initiator_key_distribution;
    uint8_t responder_key_distribution;
};
static_assert(sizeof(SmpPairingFeatures) == 7);
static_assert(offsetof(SmpPairingFeatures, auth_req) == 3);
static_assert(offsetof(SmpPairingFeatures, responder_key_distribution) == 6);

// Pairing Confirm, Pairing Random, DHKey Check, Encryption Information, Identity
// Information, Signing Information: one 128-bit value.
struct __attribute__((packed)) SmpValuePdu {
    uint8_t code;
    uint8_t value[16];
};
static_assert(sizeof(SmpValuePdu) == 17);
static_assert(offsetof(SmpValuePdu, value) == 1);

struct __attribute__((packed)) SmpPublicKeyPdu {
    uint8_t code;
    uint8_t x[32];
    uint8_t y[32];
};
static_assert(sizeof(SmpPublicKeyPdu) == 65 && sizeof(SmpPublicKeyPdu) == SMP_MTU);
static_assert(offsetof(SmpPublicKeyPdu, y) == 33);

// Pairing Failed (reason), Security Request (AuthReq), Keypress Notification (type).
struct __attribute__((packed)) SmpOctetPdu {
    uint8_t code;
    uint8_t octet;
};
static_assert(sizeof(SmpOctetPdu) == 2);

struct __attribute__((packed)) SmpCentralIdentificationPdu {
    uint8_t code;
    uint8_t ediv[2];
    uint8_t rand[8];
};
static_assert(sizeof(SmpCentralIdentificationPdu) == 11);
static_assert(offsetof(SmpCentralIdentificationPdu, rand) == 3);

struct __attribute__((packed)) SmpIdentityAddressPdu {
    uint8_t code;
    uint8_t address_type;
    uint8_t address[6];
};
static_assert(sizeof(SmpIdentityAddressPdu) == 8);
static_assert(offsetof(SmpIdentityAddressPdu, address) == 2);

// The size of a PDU with this code; 0 for a code SMP does not define.
size_t smp_pdu_size(uint8_t code);

// One decoded PDU; the fields its code carries are set, the others stay zero.
struct SmpPdu {
    uint8_t code;
    SmpPairingFeatures features;        // Pairing Request and Response
    SmpKey value;                       // the 128-bit value of a value PDU
    std::array<uint8_t, 64> public_key; // X then Y
    uint8_t octet;                      // reason, AuthReq or keypress type
    uint16_t ediv;
    std::array<uint8_t, 8> rand;
    SmpAddress address; // Identity Address Information
};

enum SmpDecodeResult : uint8_t {
    SmpDecodeOk,
    SmpDecodeEmpty,
    SmpDecodeUnknownCode,
    SmpDecodeBadLength, // not the size its code defines
};
SmpDecodeResult smp_pdu_decode(const uint8_t* data, size_t size, SmpPdu* pdu);
// The PDU's bytes (pdu.code selects the fields); empty for an unknown code.
std::vector<uint8_t> smp_pdu_encode(const SmpPdu& pdu);
// Builders of the PDUs the sessions send.
SmpPdu smp_pdu_value(uint8_t code, const SmpKey& value);
SmpPdu smp_pdu_octet(uint8_t code, uint8_t octet);
// Name of a code ("Pairing Request"), and of a failure reason ("Confirm Value Failed"), for logs.
const char* smp_code_name(uint8_t code);
const char* smp_reason_name(uint8_t reason);

// Pairing.

enum SmpRole : uint8_t {
    SmpRoleInitiator, // the central
    SmpRoleResponder, // the peripheral
};

enum SmpMethod : uint8_t {
    SmpMethodNone,
    SmpMethodJustWorks,
    SmpMethodNumericComparison,
    SmpMethodPasskey,
    SmpMethodOob,
};

// The association model of Secure Connections for two sets of features.
SmpMethod smp_method(const SmpPairingFeatures& request, const SmpPairingFeatures& response);

struct SmpConfig {
    uint8_t io_capability = SmpIoNoInputNoOutput;
    uint8_t auth_req = SMP_AUTH_BONDING | SMP_AUTH_SC;
    uint8_t max_key_size = 16;
    uint8_t min_key_size = 16; // a shorter negotiated key fails the pairing
    bool require_mitm = false; // refuse Just Works (an unauthenticated key)
    // The keys this side asks for (initiator) or accepts (responder), per direction.
    uint8_t initiator_keys = SMP_KEY_ENC | SMP_KEY_ID;
    uint8_t responder_keys = SMP_KEY_ENC | SMP_KEY_ID;
    // What this side distributes when identity keys are agreed.
    SmpKey irk{};
    SmpAddress identity{};
    // Nonces and the P-256 key pair come from here.
    SmpRandom random = nullptr;
    void* random_context = nullptr;
};

// What a completed pairing leaves: the keys of the bond with the peer.
struct SmpBond {
    SmpKey ltk;
    uint8_t key_size;
    bool authenticated; // numeric comparison confirmed (MITM protection)
    bool bonded;        // both sides asked for bonding: keep the keys
    bool peer_identity_present;
    SmpKey peer_irk;
    SmpAddress peer_identity;
};

enum SmpEventType : uint8_t {
    SmpEventSend,              // send `pdu` on the SMP channel
    SmpEventPairingRequest,    // responder: a central asks to pair (`features`); answer with smp_respond or smp_reject
    SmpEventSecurityRequest,   // initiator: the peripheral asks for security (`octet`: its AuthReq)
    SmpEventNumericComparison, // show `numeric` (six digits) and answer with smp_numeric_confirm
    SmpEventStartEncryption,   // initiator: encrypt the link with `ltk`, then smp_encryption_changed
    SmpEventLtkReady,          // responder: the central will encrypt with `ltk`; smp_encryption_changed when it has
    SmpEventComplete,          // paired: `bond`
    SmpEventFailed,            // `reason`; `remote`: the peer's Pairing Failed; `timeout`: the 30 s time-out
};

struct SmpEvent {
    SmpEventType type;
    std::vector<uint8_t> pdu;
    SmpPairingFeatures features;
    uint8_t octet;
    uint32_t numeric;
    SmpKey ltk;
    SmpBond bond;
    uint8_t reason;
    bool remote;
    bool timeout;
};

enum SmpState : uint8_t {
    SmpStateIdle,
    SmpStateWaitPairingResponse, // initiator
    SmpStateWaitLocalAnswer,     // responder: the owner decides on the request
    SmpStateWaitPublicKey,
    SmpStateWaitConfirm, // initiator
    SmpStateWaitRandom,
    SmpStateWaitUserConfirm, // initiator, numeric comparison
    SmpStateWaitDhKeyCheck,
    SmpStateWaitEncryption,
    SmpStateWaitKeys, // the peer's distributed keys
    SmpStateTimedOut, // no more SMP on this link
};

struct SmpSession;

// A session for one link: `initiator` and `responder` are the addresses each side uses on it.
SmpSession* smp_session_alloc(SmpRole role, const SmpConfig& config, const SmpAddress& initiator,
                              const SmpAddress& responder);
void smp_session_free(SmpSession* session);

SmpState smp_session_state(const SmpSession* session);
// The association model of the pairing in progress (None before the features are agreed).
SmpMethod smp_session_method(const SmpSession* session);

// Initiator: sends a Pairing Request. False when a pairing is already running or the link timed out.
bool smp_pair(SmpSession* session, uint64_t now_ms);
// Responder: sends a Security Request. False unless idle.
bool smp_request_security(SmpSession* session, uint64_t now_ms);
// Responder: answers the pending Pairing Request with these features (the configuration's
// keys and key sizes), or refuses it.
bool smp_respond(SmpSession* session, uint8_t io_capability, uint8_t auth_req, uint64_t now_ms);
bool smp_reject(SmpSession* session, uint8_t reason, uint64_t now_ms);
// A PDU from the peer. Anything malformed or out of order fails the pairing with Pairing Failed.
void smp_receive(SmpSession* session, const uint8_t* data, size_t size, uint64_t now_ms);
// The user's answer to a numeric comparison.
bool smp_numeric_confirm(SmpSession* session, bool accept, uint64_t now_ms);
// The link's encryption started (or failed to).
void smp_encryption_changed(SmpSession* session, bool encrypted, uint64_t now_ms);
// When the running procedure times out; 0 when none runs.
uint64_t smp_deadline(const SmpSession* session);
// Fails the procedure once its time is up.
void smp_tick(SmpSession* session, uint64_t now_ms);
// The next event, oldest first; false when none is waiting.
bool smp_next_event(SmpSession* session, SmpEvent* event);
