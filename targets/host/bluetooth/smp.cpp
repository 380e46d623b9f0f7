// SMP: the PDU codec and the two pairing state machines of LE Secure Connections.
#include "bluetooth/smp.h"

#include <algorithm>
#include <cstring>
#include <deque>

// The PDU codec.

size_t smp_pdu_size(uint8_t code) {
    // Maps each code to its full PDU length, code octet included. 0 marks a code this codec does
    // not know, and both decode and encode treat that as a reject.
    switch(code) {
    case SmpCodePairingRequest:
    case SmpCodePairingResponse:
        return sizeof(SmpPairingFeatures);
    case SmpCodePairingConfirm:
    case SmpCodePairingRandom:
    case SmpCodeEncryptionInformation:
    case SmpCodeIdentityInformation:
    case SmpCodeSigningInformation:
    case SmpCodePairingDhKeyCheck:
        return sizeof(SmpValuePdu);
    case SmpCodePairingFailed:
    case SmpCodeSecurityRequest:
    case SmpCodePairingKeypressNotification:
        return sizeof(SmpOctetPdu);
    case SmpCodeCentralIdentification:
        return sizeof(SmpCentralIdentificationPdu);
    case SmpCodeIdentityAddressInformation:
        return sizeof(SmpIdentityAddressPdu);
    case SmpCodePairingPublicKey:
        return sizeof(SmpPublicKeyPdu);
    default:
        return 0;
    }
}

// Clears *pdu first, so on any failure the caller sees an empty PDU. data[0] is read only after
// size is known to be nonzero.
SmpDecodeResult smp_pdu_decode(const uint8_t* data, size_t size, SmpPdu* pdu) {
    *pdu = SmpPdu{};
    if(size == 0) return SmpDecodeEmpty;
    const size_t expected = smp_pdu_size(data[0]);
    if(expected == 0) return SmpDecodeUnknownCode;
    // A known code with one octet too many or too few is refused as a whole, never truncated.
    if(size != expected) return SmpDecodeBadLength;
    pdu->code = data[0];
    switch(data[0]) {
    case SmpCodePairingRequest:
    case SmpCodePairingResponse:
        // The features struct begins with the code octet, so the whole PDU copies straight into
        // it.
        memcpy(&pdu->features, data, sizeof pdu->features);
        break;
    case SmpCodePairingPublicKey:
        memcpy(pdu->public_key.data(), data + 1, 64);
        break;
    case SmpCodePairingFailed:
    case SmpCodeSecurityRequest:
    case SmpCodePairingKeypressNotification:
        pdu->octet = data[1];
        break;
    case SmpCodeCentralIdentification:
        // EDIV arrives least significant byte first: octets 34 12 give 0x1234.
        pdu->ediv = uint16_t(data[1] | data[2] << 8);
        memcpy(pdu->rand.data(), data + 3, 8);
        break;
    case SmpCodeIdentityAddressInformation:
        pdu->address.type = data[1];
        memcpy(pdu->address.address.data(), data + 2, 6);
        break;
    default: // the value PDUs
        memcpy(pdu->value.data(), data + 1, 16);
        break;
    }
    return SmpDecodeOk;
}

std::vector<uint8_t> smp_pdu_encode(const SmpPdu& pdu) {
    const size_t size = smp_pdu_size(pdu.code);
    // An unknown code encodes to an empty vector.
    if(size == 0) return {};
    std::vector<uint8_t> out(size);
    out[0] = pdu.code;
    switch(pdu.code) {
    case SmpCodePairingRequest:
    case SmpCodePairingResponse:
        memcpy(out.data(), &pdu.features, sizeof pdu.features);
        // The copied features carry their own code field. Writing pdu.code again keeps the code
        // the PDU names.
        out[0] = pdu.code;
        break;
    case SmpCodePairingPublicKey:
        memcpy(out.data() + 1, pdu.public_key.data(), 64);
        break;
    case SmpCodePairingFailed:
    case SmpCodeSecurityRequest:
    case SmpCodePairingKeypressNotification:
        out[1] = pdu.octet;
        break;
    case SmpCodeCentralIdentification:
        out[1] = uint8_t(pdu.ediv);
        out[2] = uint8_t(pdu.ediv >> 8);
        memcpy(out.data() + 3, pdu.rand.data(), 8);
        break;
    case SmpCodeIdentityAddressInformation:
        out[1] = pdu.address.type;
        memcpy(out.data() + 2, pdu.address.address.data(), 6);
        break;
    default:
        memcpy(out.data() + 1, pdu.value.data(), 16);
        break;
    }
    return out;
}

SmpPdu smp_pdu_value(uint8_t code, const SmpKey& value) {
    SmpPdu pdu{};
    pdu.code = code;
    pdu.value = value;
    return pdu;
}

SmpPdu smp_pdu_octet(uint8_t code, uint8_t octet) {
    SmpPdu pdu{};
    pdu.code = code;
    pdu.octet = octet;
    return pdu;
}

const char* smp_code_name(uint8_t code) {
    // Indexed by the code. Any code past the table's end gives "?".
    static constexpr const char* names[] = {
        "?",
        "Pairing Request",
        "Pairing Response",
        "Pairing Confirm",
        "Pairing Random",
        "Pairing Failed",
        "Encryption Information",
        "Central Identification",
        "Identity Information",
        "Identity Address Information",
        "Signing Information",
        "Security Request",
        "Pairing Public Key",
        "Pairing DHKey Check",
        "Pairing Keypress Notification",
    };
    return code < std::size(names) ? names[code] : "?";
}

const char* smp_reason_name(uint8_t reason) {
    // Indexed by the reason in the same way, with "?" past the end.
    static constexpr const char* names[] = {
        "?",
        "Passkey Entry Failed",
        "OOB Not Available",
        "Authentication Requirements",
        "Confirm Value Failed",
        "Pairing Not Supported",
        "Encryption Key Size",
        "Command Not Supported",
        "Unspecified Reason",
        "Repeated Attempts",
        "Invalid Parameters",
        "DHKey Check Failed",
        "Numeric Comparison Failed",
        "BR/EDR pairing in progress",
        "Cross-transport Key Derivation/Generation not allowed",
        "Key Rejected",
    };
    return reason < std::size(names) ? names[reason] : "?";
}

// Picks the association model: OOB when either side has OOB data, and Just Works when neither side
// asks for MITM protection. Otherwise the pair of IO capabilities decides.
SmpMethod smp_method(const SmpPairingFeatures& request, const SmpPairingFeatures& response) {
    if(request.oob_data_flag || response.oob_data_flag) return SmpMethodOob;
    if(!((request.auth_req | response.auth_req) & SMP_AUTH_MITM)) return SmpMethodJustWorks;
    // The IO capability table of Secure Connections; it is symmetric in its models.
    const uint8_t a = request.io_capability, b = response.io_capability;
    // An IO capability beyond KeyboardDisplay gives no method, which check_method turns into
    // Invalid Parameters.
    if(a > SmpIoKeyboardDisplay || b > SmpIoKeyboardDisplay) return SmpMethodNone;
    if(a == SmpIoNoInputNoOutput || b == SmpIoNoInputNoOutput) return SmpMethodJustWorks;
    // `is` matches a pair in either order, so DisplayYesNo against KeyboardDisplay is the same
    // case as KeyboardDisplay against DisplayYesNo.
    auto is = [&](uint8_t x, uint8_t y) { return (a == x && b == y) || (a == y && b == x); };
    if(a == SmpIoDisplayOnly && b == SmpIoDisplayOnly) return SmpMethodJustWorks;
    if(is(SmpIoDisplayOnly, SmpIoDisplayYesNo)) return SmpMethodJustWorks;
    if(is(SmpIoDisplayYesNo, SmpIoDisplayYesNo) || is(SmpIoDisplayYesNo, SmpIoKeyboardDisplay) ||
       is(SmpIoKeyboardDisplay, SmpIoKeyboardDisplay))
        return SmpMethodNumericComparison;
    return SmpMethodPasskey; // a keyboard on one side and a display or keyboard on the other
}

// The sessions.

struct SmpSession {
    SmpRole role;
    SmpConfig config;
    SmpAddress initiator;
    SmpAddress responder;
    SmpState state = SmpStateIdle;
    SmpMethod method = SmpMethodNone;
    // Milliseconds at which the running procedure times out. Each send pushes it SMP_TIMEOUT_MS
    // past that send's time.
    uint64_t deadline = 0;
    // Events waiting for smp_next_event, oldest first. reset keeps them, so a Failed or Complete
    // event queued just before a reset survives it.
    std::deque<SmpEvent> events;

    SmpPairingFeatures request{};
    SmpPairingFeatures response{};
    // The smaller of the two sides' maximum key sizes, set once the features are agreed.
    uint8_t key_size = 0;
    SmpP256KeyPair own{};
    std::array<uint8_t, 64> peer_public{};
    // Shared secret from our private key and the peer's public key; it is the input to f5.
    std::array<uint8_t, 32> dhkey{};
    SmpKey own_nonce{};
    SmpKey peer_nonce{};
    SmpKey peer_confirm{};
    SmpKey mac_key{};
    SmpKey ltk{};
    // Responder only: true once the numeric comparison was accepted, or at once when the method
    // needs no comparison.
    bool user_confirmed = false;
    bool check_received = false; // responder: the initiator's DHKey check, held until the user confirms
    SmpKey peer_check{};
    std::deque<uint8_t> expected_keys; // the key PDUs still to come from the peer, in order
    SmpBond bond{};
};

namespace {

bool initiator(const SmpSession* s) { return s->role == SmpRoleInitiator; }

void emit(SmpSession* s, SmpEvent event) { s->events.push_back(std::move(event)); }

SmpEvent event_of(SmpEventType type) {
    SmpEvent e{};
    e.type = type;
    return e;
}

// Every PDU sent (re)starts the procedure's time-out.
void send(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    SmpEvent e = event_of(SmpEventSend);
    e.pdu = smp_pdu_encode(pdu);
    emit(s, std::move(e));
    // The deadline is measured from this send, not from the start of the pairing.
    s->deadline = now + SMP_TIMEOUT_MS;
}

// Forgets the keys of the procedure; the session is ready for another.
void reset(SmpSession* s) {
    // Only role, configuration, addresses and the event queue outlive a procedure. Everything else
    // returns to its default, with state back at Idle.
    const SmpRole role = s->role;
    const SmpConfig config = s->config;
    const SmpAddress a = s->initiator, b = s->responder;
    std::deque<SmpEvent> events = std::move(s->events);
    *s = SmpSession{};
    s->role = role;
    s->config = config;
    s->initiator = a;
    s->responder = b;
    s->events = std::move(events);
}

// Answers with Pairing Failed; a pairing that was running ends. (A stray PDU on an idle
// session gets the answer alone: no pairing failed.)
void fail(SmpSession* s, uint8_t reason, uint64_t now) {
    // Decided before reset, because reset sets state to Idle.
    const bool running = s->state != SmpStateIdle;
    send(s, smp_pdu_octet(SmpCodePairingFailed, reason), now);
    if(running) {
        SmpEvent e = event_of(SmpEventFailed);
        e.reason = reason;
        emit(s, std::move(e));
    }
    reset(s);
}

bool random_bytes(SmpSession* s, uint8_t* out, size_t size) {
    // Returns false when no random source is configured or the source reports failure. Callers
    // then fail the pairing.
    return s->config.random && s->config.random(s->config.random_context, out, size);
}

// The IOcap of f6: IO capability, OOB flag, AuthReq of one side's features.
std::array<uint8_t, 3> io_cap(const SmpPairingFeatures& f) { return {f.io_capability, f.oob_data_flag, f.auth_req}; }

// Why these features cannot be paired with, or 0. Checked by both sides on the other's features.
uint8_t check_features(const SmpSession* s, const SmpPairingFeatures& peer) {
    // Undefined IO capability or OOB values, and key sizes outside 7 to 16 octets, count as
    // malformed.
    if(peer.io_capability > SmpIoKeyboardDisplay || peer.oob_data_flag > 1 || peer.max_key_size < 7 ||
       peer.max_key_size > 16)
        return SmpReasonInvalidParameters;
    if(!(peer.auth_req & SMP_AUTH_SC)) return SmpReasonAuthenticationRequirements; // no legacy pairing
    // Example: peer max 10, our max 16, our min 12. min(10, 16) = 10 is below 12, so the result is
    // Encryption Key Size.
    if(std::min(peer.max_key_size, s->config.max_key_size) < s->config.min_key_size) return SmpReasonEncryptionKeySize;
    return 0;
}

// Why the agreed features cannot be paired with, or 0.
uint8_t check_method(SmpSession* s) {
    // Only Just Works (unless this side requires MITM) and numeric comparison are carried through.
    // OOB and passkey are refused.
    s->method = smp_method(s->request, s->response);
    switch(s->method) {
    case SmpMethodJustWorks:
        return s->config.require_mitm ? SmpReasonAuthenticationRequirements : 0;
    case SmpMethodNumericComparison:
        return 0;
    case SmpMethodOob:
        return SmpReasonOobNotAvailable;
    case SmpMethodPasskey:
        return SmpReasonPairingNotSupported;
    default:
        return SmpReasonInvalidParameters;
    }
}

// Bonding needs both sides to set the bonding bit.
bool bonding(const SmpSession* s) { return (s->request.auth_req & s->response.auth_req & SMP_AUTH_BONDING) != 0; }

// The keys a side distributes after encryption: with Secure Connections the LTK is derived
// on both sides, never sent, so only the identity keys travel.
uint8_t distributed(const SmpSession* s, bool by_initiator) {
    if(!bonding(s)) return 0;
    // The response's fields are read because they hold what both sides agreed to. by_initiator
    // selects the initiator's field.
    return (by_initiator ? s->response.initiator_key_distribution : s->response.responder_key_distribution) &
           SMP_KEY_ID;
}

bool make_key_pair(SmpSession* s) { return smp_p256_generate(s->config.random, s->config.random_context, &s->own); }

void send_public_key(SmpSession* s, uint64_t now) {
    SmpPdu pdu{};
    pdu.code = SmpCodePairingPublicKey;
    pdu.public_key = s->own.public_key;
    send(s, pdu, now);
}

// The peer's public key: on the curve and not our own (a reflection).
uint8_t take_public_key(SmpSession* s, const SmpPdu& pdu) {
    // A peer that echoes our own key back is rejected before its key is stored.
    if(pdu.public_key == s->own.public_key) return SmpReasonDhKeyCheckFailed;
    s->peer_public = pdu.public_key;
    // The DHKey is computed as soon as the key arrives. If the computation fails, the pairing
    // fails with DHKey Check Failed.
    if(!smp_p256_dhkey(s->own.private_key.data(), s->peer_public.data(), s->dhkey.data()))
        return SmpReasonDhKeyCheckFailed;
    return 0;
}

// PKax and PKbx, whichever side this is.
const uint8_t* pka(const SmpSession* s) { return initiator(s) ? s->own.public_key.data() : s->peer_public.data(); }
const uint8_t* pkb(const SmpSession* s) { return initiator(s) ? s->peer_public.data() : s->own.public_key.data(); }
// Na is the initiator's nonce on both sides, as with PKax and PKbx, so both sides feed f5, f6 and
// g2 the same values.
const SmpKey& na(const SmpSession* s) { return initiator(s) ? s->own_nonce : s->peer_nonce; }
const SmpKey& nb(const SmpSession* s) { return initiator(s) ? s->peer_nonce : s->own_nonce; }

void derive_keys(SmpSession* s) {
    // f5 turns the DHKey, both nonces and both addresses into MacKey and the LTK.
    const SmpF5Keys keys = smp_f5(s->dhkey.data(), na(s), nb(s), s->initiator, s->responder);
    s->mac_key = keys.mac_key;
    // Example: with key_size 7, octets 7 to 15 of the LTK are zeroed just below.
    s->ltk = keys.ltk;
    // A shorter key keeps its least significant octets.
    std::fill(s->ltk.begin() + std::min<size_t>(s->key_size, 16), s->ltk.end(), 0);
}

SmpKey check_value(const SmpSession* s, bool of_initiator) {
    // r is zero because only Just Works and numeric comparison get this far, and neither uses a
    // passkey or OOB value.
    const SmpKey zero{};
    const auto cap = io_cap(of_initiator ? s->request : s->response);
    // Ea = f6(MacKey, Na, Nb, 0, IOcapA, A, B). Eb swaps the nonces and addresses and uses the
    // responder's IOcap.
    if(of_initiator) return smp_f6(s->mac_key, na(s), nb(s), zero, cap.data(), s->initiator, s->responder);
    return smp_f6(s->mac_key, nb(s), na(s), zero, cap.data(), s->responder, s->initiator);
}

void numeric_comparison(SmpSession* s) {
    SmpEvent e = event_of(SmpEventNumericComparison);
    // Both sides compute g2 over the same PKax, PKbx, Na and Nb, so the two users see matching
    // digits only when both hold the same keys.
    e.numeric = smp_numeric_digits(smp_g2(pka(s), pkb(s), na(s), nb(s)));
    emit(s, std::move(e));
}

void send_dhkey_check(SmpSession* s, uint64_t now) {
    // Keys are derived here because the check value needs MacKey. The responder's Eb is awaited
    // next.
    derive_keys(s);
    send(s, smp_pdu_value(SmpCodePairingDhKeyCheck, check_value(s, true)), now);
    s->state = SmpStateWaitDhKeyCheck;
}

// Responder: the initiator's check against ours; then ours, and the link's encryption.
void answer_dhkey_check(SmpSession* s, uint64_t now) {
    derive_keys(s);
    // A mismatch means the two sides hold different DHKeys, nonces, addresses or IOcaps.
    if(check_value(s, true) != s->peer_check) return fail(s, SmpReasonDhKeyCheckFailed, now);
    send(s, smp_pdu_value(SmpCodePairingDhKeyCheck, check_value(s, false)), now);
    // LtkReady gives the caller the LTK to use when the central starts encryption.
    SmpEvent e = event_of(SmpEventLtkReady);
    e.ltk = s->ltk;
    emit(s, std::move(e));
    s->state = SmpStateWaitEncryption;
}

void complete(SmpSession* s) {
    SmpBond bond = s->bond;
    bond.ltk = s->ltk;
    bond.key_size = s->key_size;
    // Only numeric comparison counts as authenticated; Just Works does not.
    bond.authenticated = s->method == SmpMethodNumericComparison;
    bond.bonded = bonding(s);
    SmpEvent e = event_of(SmpEventComplete);
    e.bond = bond;
    emit(s, std::move(e));
    // The event is queued before reset, so it survives. The session ends Idle and can pair again.
    reset(s);
}

void send_own_keys(SmpSession* s, uint64_t now) {
    // Sends the IRK and then the identity address, in the order expect_peer_keys awaits them.
    if(distributed(s, initiator(s)) & SMP_KEY_ID) {
        send(s, smp_pdu_value(SmpCodeIdentityInformation, s->config.irk), now);
        SmpPdu address{};
        address.code = SmpCodeIdentityAddressInformation;
        address.address = s->config.identity;
        send(s, address, now);
    }
}

void expect_peer_keys(SmpSession* s) {
    s->expected_keys.clear();
    if(distributed(s, !initiator(s)) & SMP_KEY_ID) {
        s->expected_keys.push_back(SmpCodeIdentityInformation);
        s->expected_keys.push_back(SmpCodeIdentityAddressInformation);
    }
}

// After encryption the responder sends its keys first, then the initiator.
void start_distribution(SmpSession* s, uint64_t now) {
    // The responder sends its keys first. Whoever expects nothing completes at once; otherwise it
    // waits in WaitKeys.
    expect_peer_keys(s);
    if(!initiator(s)) send_own_keys(s, now);
    if(s->expected_keys.empty()) {
        // With nothing to wait for, the initiator sends its keys now; the responder has already
        // sent its own.
        if(initiator(s)) send_own_keys(s, now);
        return complete(s);
    }
    s->state = SmpStateWaitKeys;
}

void take_key(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    // A key out of order, or one not expected at all, ends the pairing.
    if(s->expected_keys.empty() || s->expected_keys.front() != pdu.code) return fail(s, SmpReasonUnspecified, now);
    s->expected_keys.pop_front();
    if(pdu.code == SmpCodeIdentityInformation) {
        s->bond.peer_irk = pdu.value;
    } else {
        // An identity address is public or static random (two top bits set).
        const bool static_random = pdu.address.type == 1 && (pdu.address.address[5] & 0xC0) == 0xC0;
        // An unknown type, or a random address without both top bits set, is refused.
        if(pdu.address.type != 0 && !static_random) return fail(s, SmpReasonInvalidParameters, now);
        s->bond.peer_identity = pdu.address;
        s->bond.peer_identity_present = true;
    }
    if(!s->expected_keys.empty()) return;
    // The initiator sends its own keys only after the responder's last key has arrived.
    if(initiator(s)) send_own_keys(s, now);
    complete(s);
}

// The Pairing Request reached an idle responder.
void take_request(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    s->request = pdu.features;
    s->state = SmpStateWaitLocalAnswer; // a pairing runs, if only to fail
    // Because state is no longer Idle, a failure here also queues a Failed event.
    if(uint8_t reason = check_features(s, s->request)) return fail(s, reason, now);
    // The deadline runs while the application decides how to answer.
    s->deadline = now + SMP_TIMEOUT_MS;
    SmpEvent e = event_of(SmpEventPairingRequest);
    e.features = s->request;
    emit(s, std::move(e));
}

void take_response(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    s->response = pdu.features;
    // Example for the narrowing rule below: the request asks for initiator keys 0x01 and the
    // response offers 0x03. 0x03 & ~0x01 = 0x02 is nonzero, so the result is Invalid Parameters.
    if(uint8_t reason = check_features(s, s->response)) return fail(s, reason, now);
    // The responder may only narrow what was asked for.
    if((s->response.initiator_key_distribution & ~s->request.initiator_key_distribution) ||
       (s->response.responder_key_distribution & ~s->request.responder_key_distribution))
        return fail(s, SmpReasonInvalidParameters, now);
    if(uint8_t reason = check_method(s)) return fail(s, reason, now);
    s->key_size = std::min(s->request.max_key_size, s->response.max_key_size);
    // The initiator makes its key pair only now, and its public key goes out first.
    if(!make_key_pair(s)) return fail(s, SmpReasonUnspecified, now);
    send_public_key(s, now);
    s->state = SmpStateWaitPublicKey;
}

void initiator_receive(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    // Each state accepts one code, or two in WaitKeys. Any other code breaks out to the failure at
    // the end.
    switch(s->state) {
    case SmpStateWaitPairingResponse:
        if(pdu.code != SmpCodePairingResponse) break;
        return take_response(s, pdu, now);
    case SmpStateWaitPublicKey:
        if(pdu.code != SmpCodePairingPublicKey) break;
        if(uint8_t reason = take_public_key(s, pdu)) return fail(s, reason, now);
        s->state = SmpStateWaitConfirm;
        return;
    case SmpStateWaitConfirm:
        if(pdu.code != SmpCodePairingConfirm) break;
        // The responder's commitment Cb is kept until its nonce arrives. Only then does the
        // initiator reveal Na.
        s->peer_confirm = pdu.value;
        if(!random_bytes(s, s->own_nonce.data(), 16)) return fail(s, SmpReasonUnspecified, now);
        send(s, smp_pdu_value(SmpCodePairingRandom, s->own_nonce), now);
        s->state = SmpStateWaitRandom;
        return;
    case SmpStateWaitRandom:
        if(pdu.code != SmpCodePairingRandom) break;
        s->peer_nonce = pdu.value;
        // Cb must equal f4(PKbx, PKax, Nb, 0) as the responder computed it. A mismatch means the
        // nonce or the public key differs from what was committed.
        if(smp_f4(pkb(s), pka(s), s->peer_nonce, 0) != s->peer_confirm)
            return fail(s, SmpReasonConfirmValueFailed, now);
        if(s->method == SmpMethodNumericComparison) {
            numeric_comparison(s);
            s->state = SmpStateWaitUserConfirm;
            return;
        }
        return send_dhkey_check(s, now);
    case SmpStateWaitDhKeyCheck:
        if(pdu.code != SmpCodePairingDhKeyCheck) break;
        // The responder's Eb must match before encryption starts with the derived LTK.
        if(check_value(s, false) != pdu.value) return fail(s, SmpReasonDhKeyCheckFailed, now);
        {
            SmpEvent e = event_of(SmpEventStartEncryption);
            e.ltk = s->ltk;
            emit(s, std::move(e));
        }
        s->state = SmpStateWaitEncryption;
        return;
    case SmpStateWaitKeys:
        if(pdu.code != SmpCodeIdentityInformation && pdu.code != SmpCodeIdentityAddressInformation) break;
        return take_key(s, pdu, now);
    default:
        break;
    }
    // Any PDU not accepted above ends the pairing with Unspecified Reason.
    fail(s, SmpReasonUnspecified, now);
}

void responder_receive(SmpSession* s, const SmpPdu& pdu, uint64_t now) {
    switch(s->state) {
    case SmpStateWaitPublicKey:
        if(pdu.code != SmpCodePairingPublicKey) break;
        if(uint8_t reason = take_public_key(s, pdu)) return fail(s, reason, now);
        // Answers the initiator's key with our own, then commits to Nb in the same turn.
        send_public_key(s, now);
        // Just Works and numeric comparison: the responder commits to its nonce first.
        if(!random_bytes(s, s->own_nonce.data(), 16)) return fail(s, SmpReasonUnspecified, now);
        send(s, smp_pdu_value(SmpCodePairingConfirm, smp_f4(pkb(s), pka(s), s->own_nonce, 0)), now);
        s->state = SmpStateWaitRandom;
        return;
    case SmpStateWaitRandom:
        if(pdu.code != SmpCodePairingRandom) break;
        s->peer_nonce = pdu.value;
        // Nb is revealed only after Na has arrived, so neither side picks its nonce knowing the
        // other's.
        send(s, smp_pdu_value(SmpCodePairingRandom, s->own_nonce), now);
        // Just Works needs no user step, so the confirmation counts as already given.
        s->user_confirmed = s->method != SmpMethodNumericComparison;
        if(!s->user_confirmed) numeric_comparison(s);
        s->state = SmpStateWaitDhKeyCheck;
        return;
    case SmpStateWaitDhKeyCheck:
        // A second DHKey check while one is already held falls through to failure.
        if(pdu.code != SmpCodePairingDhKeyCheck || s->check_received) break;
        s->peer_check = pdu.value;
        s->check_received = true;
        // Otherwise the check is held until smp_numeric_confirm accepts.
        if(s->user_confirmed) answer_dhkey_check(s, now);
        return;
    case SmpStateWaitKeys:
        if(pdu.code != SmpCodeIdentityInformation && pdu.code != SmpCodeIdentityAddressInformation) break;
        return take_key(s, pdu, now);
    default:
        break;
    }
    fail(s, SmpReasonUnspecified, now);
}

// A timed-out session is not active: it no longer ticks, and it cannot be rejected.
bool active(const SmpSession* s) { return s->state != SmpStateIdle && s->state != SmpStateTimedOut; }

} // namespace

SmpSession* smp_session_alloc(SmpRole role, const SmpConfig& config, const SmpAddress& initiator,
                              const SmpAddress& responder) {
    // The caller owns the session and releases it with smp_session_free.
    auto* s = new SmpSession{};
    s->role = role;
    s->config = config;
    s->initiator = initiator;
    s->responder = responder;
    return s;
}

void smp_session_free(SmpSession* session) { delete session; }

SmpState smp_session_state(const SmpSession* session) { return session->state; }

SmpMethod smp_session_method(const SmpSession* session) { return session->method; }

bool smp_pair(SmpSession* s, uint64_t now_ms) {
    // Only an idle initiator may start a pairing.
    if(!initiator(s) || s->state != SmpStateIdle) return false;
    const SmpConfig& c = s->config;
    SmpPairingFeatures& f = s->request;
    // auth_req is masked to its low six bits, and the OOB flag is always 0.
    f = SmpPairingFeatures{SmpCodePairingRequest, c.io_capability, 0, uint8_t(c.auth_req & 0x3F), c.max_key_size,
                           c.initiator_keys,      c.responder_keys};
    // Key distribution is requested only when bonding is.
    if(!(f.auth_req & SMP_AUTH_BONDING)) f.initiator_key_distribution = f.responder_key_distribution = 0;
    SmpPdu pdu{};
    pdu.code = SmpCodePairingRequest;
    pdu.features = f;
    send(s, pdu, now_ms);
    s->state = SmpStateWaitPairingResponse;
    return true;
}

bool smp_request_security(SmpSession* s, uint64_t now_ms) {
    // Only an idle responder may send this. State and deadline stay unchanged.
    if(initiator(s) || s->state != SmpStateIdle) return false;
    SmpEvent e = event_of(SmpEventSend);
    e.pdu = smp_pdu_encode(smp_pdu_octet(SmpCodeSecurityRequest, s->config.auth_req));
    emit(s, std::move(e));
    (void)now_ms; // no procedure runs until the central answers with a Pairing Request
    return true;
}

bool smp_respond(SmpSession* s, uint8_t io_capability, uint8_t auth_req, uint64_t now_ms) {
    // Valid only after take_request has accepted a Pairing Request.
    if(initiator(s) || s->state != SmpStateWaitLocalAnswer) return false;
    const SmpConfig& c = s->config;
    SmpPairingFeatures& f = s->response;
    f = SmpPairingFeatures{SmpCodePairingResponse,
                           io_capability,
                           0,
                           uint8_t(auth_req & 0x3F),
                           c.max_key_size,
                           uint8_t(s->request.initiator_key_distribution & c.initiator_keys),
                           uint8_t(s->request.responder_key_distribution & c.responder_keys)};
    if(!bonding(s)) f.initiator_key_distribution = f.responder_key_distribution = 0;
    // Returns true even when the pairing fails here: the call was accepted, and the failure
    // arrives as events.
    if(uint8_t reason = check_method(s)) {
        fail(s, reason, now_ms);
        return true;
    }
    s->key_size = std::min(s->request.max_key_size, f.max_key_size);
    if(!make_key_pair(s)) {
        fail(s, SmpReasonUnspecified, now_ms);
        return true;
    }
    SmpPdu pdu{};
    pdu.code = SmpCodePairingResponse;
    pdu.features = f;
    send(s, pdu, now_ms);
    s->state = SmpStateWaitPublicKey;
    return true;
}

bool smp_reject(SmpSession* s, uint8_t reason, uint64_t now_ms) {
    if(!active(s)) return false;
    fail(s, reason, now_ms);
    return true;
}

void smp_receive(SmpSession* s, const uint8_t* data, size_t size, uint64_t now_ms) {
    // After a time-out the session ignores every PDU.
    if(s->state == SmpStateTimedOut) return;
    SmpPdu pdu;
    switch(smp_pdu_decode(data, size, &pdu)) {
    case SmpDecodeOk:
        break;
    case SmpDecodeUnknownCode:
        // Unknown codes get Command Not Supported; empty or wrongly sized PDUs get Invalid
        // Parameters.
        return fail(s, SmpReasonCommandNotSupported, now_ms);
    default:
        return fail(s, SmpReasonInvalidParameters, now_ms);
    }
    if(pdu.code == SmpCodePairingFailed) {
        // Never answered; ends whatever runs.
        if(!active(s)) return;
        SmpEvent e = event_of(SmpEventFailed);
        e.reason = pdu.octet;
        e.remote = true;
        emit(s, std::move(e));
        return reset(s);
    }
    if(s->state == SmpStateIdle) {
        if(!initiator(s) && pdu.code == SmpCodePairingRequest) return take_request(s, pdu, now_ms);
        if(initiator(s) && pdu.code == SmpCodeSecurityRequest) {
            SmpEvent e = event_of(SmpEventSecurityRequest);
            e.octet = pdu.octet;
            emit(s, std::move(e));
            return;
        }
        // Any other PDU on an idle session gets Pairing Failed but no Failed event, since fail
        // sees no running pairing.
        return fail(s, SmpReasonUnspecified, now_ms);
    }
    // A Security Request while pairing is already under way is of no consequence.
    if(initiator(s) && pdu.code == SmpCodeSecurityRequest) return;
    if(initiator(s)) return initiator_receive(s, pdu, now_ms);
    responder_receive(s, pdu, now_ms);
}

bool smp_numeric_confirm(SmpSession* s, bool accept, uint64_t now_ms) {
    // The initiator confirms in WaitUserConfirm; rejection on either side fails with Numeric
    // Comparison Failed.
    if(s->method != SmpMethodNumericComparison) return false;
    if(initiator(s)) {
        if(s->state != SmpStateWaitUserConfirm) return false;
        if(!accept) {
            fail(s, SmpReasonNumericComparisonFailed, now_ms);
        } else {
            send_dhkey_check(s, now_ms);
        }
        return true;
    }
    // The responder confirms while it waits for the initiator's check, and only once.
    if(s->state != SmpStateWaitDhKeyCheck || s->user_confirmed) return false;
    if(!accept) {
        fail(s, SmpReasonNumericComparisonFailed, now_ms);
        return true;
    }
    s->user_confirmed = true;
    // If the initiator's check arrived first, it was held and is answered now.
    if(s->check_received) answer_dhkey_check(s, now_ms);
    return true;
}

void smp_encryption_changed(SmpSession* s, bool encrypted, uint64_t now_ms) {
    if(s->state != SmpStateWaitEncryption) {
        // Encryption resumed with a stored key is the link's business, not a pairing's.
        if(active(s) && encrypted) fail(s, SmpReasonUnspecified, now_ms);
        return;
    }
    // Encryption switched off while it was awaited fails the pairing.
    if(!encrypted) return fail(s, SmpReasonUnspecified, now_ms);
    start_distribution(s, now_ms);
}

// Returns 0 when no time-out is pending, so the caller need not call smp_tick.
uint64_t smp_deadline(const SmpSession* s) { return active(s) ? s->deadline : 0; }

void smp_tick(SmpSession* s, uint64_t now_ms) {
    // Fires once now reaches the deadline: with deadline 1000, a tick at 1000 times out and a tick
    // at 999 does not.
    if(!active(s) || now_ms < s->deadline) return;
    SmpEvent e = event_of(SmpEventFailed);
    e.reason = SmpReasonUnspecified;
    e.timeout = true;
    emit(s, std::move(e));
    reset(s);
    // Set after reset, which would otherwise leave the session Idle.
    s->state = SmpStateTimedOut;
}

bool smp_next_event(SmpSession* s, SmpEvent* event) {
    if(s->events.empty()) return false;
    *event = std::move(s->events.front());
    s->events.pop_front();
    return true;
}
