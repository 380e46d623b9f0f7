// A hostile peer on the SMP channel. The whole input is first one PDU for the decoder (what it
// accepts must encode back to the same bytes); then it is a script for a pairing session:
// octet 0 chooses the role and how the session's owner behaves, then records of a length
// octet and that many bytes arrive as PDUs, a millisecond... a minute apart. Whatever
// arrives, the session never crashes, sends only well-formed PDUs, and never leaves its
// 30-second time-out unset while a pairing runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bluetooth/smp.h"

namespace {

bool xorshift(void* context, uint8_t* out, size_t size) {
    auto* state = static_cast<uint64_t*>(context);
    for(size_t i = 0; i < size; i++) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        out[i] = uint8_t(*state);
    }
    return true;
}

void check(bool ok) {
    if(!ok) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly sized copies, so that a read past the end is caught.
    {
        std::vector<uint8_t> pdu(data, data + size);
        SmpPdu decoded;
        if(smp_pdu_decode(pdu.data(), pdu.size(), &decoded) == SmpDecodeOk) check(smp_pdu_encode(decoded) == pdu);
    }
    if(size == 0) return 0;
    const uint8_t mode = data[0];
    uint64_t seed = 0x9E3779B97F4A7C15ull ^ mode;
    SmpConfig config;
    config.io_capability = (mode >> 1) % 5;
    config.auth_req =
        uint8_t(SMP_AUTH_SC | ((mode & 0x10) ? SMP_AUTH_BONDING : 0) | ((mode & 0x20) ? SMP_AUTH_MITM : 0));
    config.require_mitm = mode & 0x40;
    config.min_key_size = (mode & 0x80) ? 7 : 16;
    config.irk = SmpKey{1, 2, 3};
    config.identity = SmpAddress{0, {1, 2, 3, 4, 5, 6}};
    config.random = xorshift;
    config.random_context = &seed;
    const SmpAddress central{1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        peripheral{0, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}};
    const SmpRole role = (mode & 1) ? SmpRoleInitiator : SmpRoleResponder;
    SmpSession* session = smp_session_alloc(role, config, central, peripheral);
    uint64_t now = 0;
    if(role == SmpRoleInitiator) (void)smp_pair(session, now);

    size_t at = 1;
    while(at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        std::vector<uint8_t> pdu(data + at, data + at + take);
        at += take;
        // The length octet's top bits also move the clock: past the time-out now and then.
        now += (length & 0xC0) == 0xC0 ? 31000 : 1 + (length & 0x0F) * 100;
        smp_tick(session, now);
        smp_receive(session, pdu.data(), pdu.size(), now);
        SmpEvent event;
        while(smp_next_event(session, &event)) {
            switch(event.type) {
            case SmpEventSend: {
                SmpPdu sent;
                check(event.pdu.size() <= SMP_MTU &&
                      smp_pdu_decode(event.pdu.data(), event.pdu.size(), &sent) == SmpDecodeOk);
                break;
            }
            case SmpEventPairingRequest:
                check(smp_respond(session, config.io_capability, config.auth_req, now));
                break;
            case SmpEventNumericComparison:
                check(event.numeric < 1000000);
                (void)smp_numeric_confirm(session, (mode & 0x08) != 0, now);
                break;
            case SmpEventStartEncryption:
            case SmpEventLtkReady:
                smp_encryption_changed(session, (mode & 0x04) == 0, now);
                break;
            default:
                break;
            }
        }
        const SmpState state = smp_session_state(session);
        if(state != SmpStateIdle && state != SmpStateTimedOut) check(smp_deadline(session) > now);
    }
    smp_session_free(session);
    return 0;
}
