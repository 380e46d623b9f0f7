// SMP: the codec, and the initiator and responder sessions paired against each other over a
// test link that can also drop, change or inject PDUs on the way.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bluetooth/smp.h"

namespace {

// Deterministic random source for the sessions: the context is the side's 64-bit seed, advanced in
// place by shifts of 13, 7 and 17, so a given seed always yields the same nonces and key pairs and
// a test run repeats exactly. It never reports failure.
bool xorshift(void* context, uint8_t* out, size_t size) {
    auto* state = static_cast<uint64_t*>(context);
    for(size_t i = 0; i < size; i++) {
        *state ^= *state << 13;
        *state ^= *state >> 7;
        *state ^= *state << 17;
        // Each output octet is the low eight bits of the state after one full step, so a request
        // for n octets advances the seed n times.
        out[i] = uint8_t(*state);
    }
    return true;
}

// The central connects from one address but distributes another, CENTRAL_IDENTITY, so the
// peripheral's bond can be told apart from the connection address it paired over.
const SmpAddress CENTRAL{1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};          // a resolvable private address
// The peripheral's identity is the very address it connects from, as open() passes PERIPHERAL for
// both.
const SmpAddress PERIPHERAL{0, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}};       // public
const SmpAddress CENTRAL_IDENTITY{1, {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6}}; // static random
// Only the first octets are given; the IRKs just need to differ so each bond shows whose key
// reached it.
const SmpKey CENTRAL_IRK{0xC1, 0xC2, 0xC3};
const SmpKey PERIPHERAL_IRK{0xD1, 0xD2, 0xD3};

// One side of the link: its session and what it has seen.
struct Side {
    // Owned by the fixture: freed in TearDown, or by looping tests that then reset it to nullptr
    // so TearDown does not free it again.
    SmpSession* session = nullptr;
    // Passed by address as the random context, so the Side must stay where it is while its session
    // lives; tests reset a side by assigning to it, which keeps that address.
    uint64_t seed;
    std::vector<SmpEvent> events; // everything but Send
    // PDUs exactly as the session produced them, before the air hook could change or drop them.
    std::vector<std::vector<uint8_t>> sent;
    // Set from each StartEncryption or LtkReady; drain() compares the two sides' values to decide
    // when the link encrypts.
    std::optional<SmpKey> ltk; // StartEncryption or LtkReady
    std::optional<uint32_t> numeric;

    // Searches newest first and returns a pointer into events, which clearing or a later push_back
    // can invalidate, so callers copy what they need before the vector changes.
    const SmpEvent* last(SmpEventType type) const {
        for(auto it = events.rbegin(); it != events.rend(); ++it)
            if(it->type == type) return &*it;
        return nullptr;
    }
};

class Smp : public testing::Test {
protected:
    // Distinct seeds keep the two sides from drawing the same nonces and keys.
    Side central{nullptr, 0x1234567887654321ull, {}, {}, {}, {}};
    Side peripheral{nullptr, 0x0F0E0D0C0B0A0908ull, {}, {}, {}, {}};
    // Milliseconds handed to every call; tests move it forward to reach deadlines.
    uint64_t now = 1000;
    // The peripheral's owner answers a Pairing Request with these, when set.
    std::optional<std::pair<uint8_t, uint8_t>> answer{{SmpIoNoInputNoOutput, SMP_AUTH_BONDING | SMP_AUTH_SC}};
    // Sees (and may change or drop, by emptying) each PDU on the air; true: from the central.
    std::function<void(bool, std::vector<uint8_t>&)> air;
    // When false, drain() still records StartEncryption but never reports the link encrypted,
    // leaving both sessions waiting for encryption.
    bool auto_encrypt = true;

    // Sets only keys, identity and the random source; IO capability, auth requirements and
    // require_mitm keep the SmpConfig defaults unless a test overrides them. The config is tied to
    // this side through &side.seed.
    SmpConfig config(Side& side, const SmpKey& irk, const SmpAddress& identity) {
        SmpConfig c;
        c.irk = irk;
        c.identity = identity;
        c.random = xorshift;
        c.random_context = &side.seed;
        return c;
    }

    // Both sessions get the same address pair, initiator first, and differ only in role and
    // config.
    void open(const SmpConfig& central_config, const SmpConfig& peripheral_config) {
        central.session = smp_session_alloc(SmpRoleInitiator, central_config, CENTRAL, PERIPHERAL);
        peripheral.session = smp_session_alloc(SmpRoleResponder, peripheral_config, CENTRAL, PERIPHERAL);
    }
    void open() {
        open(config(central, CENTRAL_IRK, CENTRAL_IDENTITY), config(peripheral, PERIPHERAL_IRK, PERIPHERAL));
    }
    void TearDown() override {
        smp_session_free(central.session);
        smp_session_free(peripheral.session);
    }

    // Delivers every event until both sides are quiet.
    void run() {
        // The cap of 100 rounds catches sessions that keep producing events forever instead of
        // settling.
        for(int rounds = 0; rounds < 100; rounds++) {
            // A bitwise | rather than || so the peripheral is drained every round even when the
            // central had events.
            bool moved = drain(central, peripheral, true) | drain(peripheral, central, false);
            if(!moved) return;
        }
        FAIL() << "the sessions never went quiet";
    }

    // Events are delivered synchronously: a Send is handed straight to the other session, whose
    // resulting events wait in its own queue until the next drain of that side.
    bool drain(Side& from, Side& to, bool from_central) {
        bool moved = false;
        SmpEvent e;
        while(smp_next_event(from.session, &e)) {
            moved = true;
            switch(e.type) {
            case SmpEventSend: {
                from.sent.push_back(e.pdu);
                // A copy, so the air hook may change or empty it while from.sent keeps the
                // original.
                std::vector<uint8_t> pdu = e.pdu;
                if(air) air(from_central, pdu);
                // An emptied PDU counts as dropped and never reaches the receiver.
                if(!pdu.empty()) smp_receive(to.session, pdu.data(), pdu.size(), now);
                break;
            }
            case SmpEventPairingRequest:
                from.events.push_back(e);
                // With answer reset the request goes unanswered and the peripheral stays waiting
                // for its owner.
                if(answer) smp_respond(from.session, answer->first, answer->second, now);
                break;
            case SmpEventStartEncryption:
                from.events.push_back(e);
                from.ltk = e.ltk;
                // The link encrypts when both ends hold the same key.
                if(auto_encrypt && to.ltk == e.ltk) {
                    smp_encryption_changed(to.session, true, now);
                    smp_encryption_changed(from.session, true, now);
                }
                break;
            // Recorded only; encryption starts when the partner's StartEncryption finds this key.
            case SmpEventLtkReady:
                from.events.push_back(e);
                from.ltk = e.ltk;
                break;
            case SmpEventNumericComparison:
                from.events.push_back(e);
                from.numeric = e.numeric;
                break;
            default:
                from.events.push_back(e);
                break;
            }
        }
        return moved;
    }

    void pair() {
        // A fatal assertion here ends only this helper, not the calling test, which goes on to its
        // own checks.
        ASSERT_TRUE(smp_pair(central.session, now));
        run();
    }
};

TEST_F(Smp, JustWorksBondsAndDistributesIdentityKeysBothWays) {
    open();
    pair();
    const SmpEvent* a = central.last(SmpEventComplete);
    const SmpEvent* b = peripheral.last(SmpEventComplete);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bond.ltk, b->bond.ltk);
    EXPECT_NE(a->bond.ltk, SmpKey{});
    // Sixteen octets is the largest key size the codec tests use.
    EXPECT_EQ(a->bond.key_size, 16);
    EXPECT_TRUE(a->bond.bonded && b->bond.bonded);
    EXPECT_FALSE(a->bond.authenticated || b->bond.authenticated) << "Just Works protects against no one in the middle";
    EXPECT_TRUE(a->bond.peer_identity_present && b->bond.peer_identity_present);
    // Each side holds the other's IRK and identity; the central's is its distributed identity, not
    // its connection address.
    EXPECT_EQ(a->bond.peer_irk, PERIPHERAL_IRK);
    EXPECT_EQ(a->bond.peer_identity, PERIPHERAL);
    EXPECT_EQ(b->bond.peer_irk, CENTRAL_IRK);
    EXPECT_EQ(b->bond.peer_identity, CENTRAL_IDENTITY);
    EXPECT_EQ(smp_session_state(central.session), SmpStateIdle);
    EXPECT_EQ(smp_session_state(peripheral.session), SmpStateIdle);
    // A deadline of zero means no timer is running once the session is idle.
    EXPECT_EQ(smp_deadline(central.session), 0u);

    // The exchange, in order, as it crossed the air; the LTK itself never did.
    auto codes = [](const Side& side) {
        std::vector<uint8_t> out;
        // The first octet of every PDU is its code.
        for(const auto& pdu : side.sent) out.push_back(pdu[0]);
        return out;
    };
    // Only the peripheral sends a Pairing Confirm, and neither side sends Encryption Information:
    // the LTK is derived on both ends and only identity keys are distributed.
    EXPECT_EQ(codes(central), (std::vector<uint8_t>{SmpCodePairingRequest, SmpCodePairingPublicKey,
                                                    SmpCodePairingRandom, SmpCodePairingDhKeyCheck,
                                                    SmpCodeIdentityInformation, SmpCodeIdentityAddressInformation}));
    EXPECT_EQ(codes(peripheral),
              (std::vector<uint8_t>{SmpCodePairingResponse, SmpCodePairingPublicKey, SmpCodePairingConfirm,
                                    SmpCodePairingRandom, SmpCodePairingDhKeyCheck, SmpCodeIdentityInformation,
                                    SmpCodeIdentityAddressInformation}));
    // Looks for the LTK's sixteen octets anywhere in any PDU either side sent.
    for(const Side* side : {&central, &peripheral})
        for(const auto& pdu : side->sent)
            EXPECT_EQ(std::search(pdu.begin(), pdu.end(), a->bond.ltk.begin(), a->bond.ltk.end()), pdu.end());

    // Pairing again on the same link makes new keys.
    const SmpKey first = a->bond.ltk;
    // The old LTK was copied into first above because a points into central.events, which clearing
    // invalidates; clearing makes last() see only the second pairing.
    central.events.clear();
    peripheral.events.clear();
    pair();
    ASSERT_TRUE(central.last(SmpEventComplete));
    // Both seeds have moved on, so the second pairing draws new nonces and keys and derives a
    // different LTK.
    EXPECT_NE(central.last(SmpEventComplete)->bond.ltk, first);
}

TEST_F(Smp, WithoutBondingNoKeysTravel) {
    SmpConfig c = config(central, CENTRAL_IRK, CENTRAL_IDENTITY);
    // Secure Connections without the bonding flag.
    c.auth_req = SMP_AUTH_SC;
    open(c, config(peripheral, PERIPHERAL_IRK, PERIPHERAL));
    pair();
    ASSERT_TRUE(central.last(SmpEventComplete) && peripheral.last(SmpEventComplete));
    EXPECT_FALSE(central.last(SmpEventComplete)->bond.bonded);
    EXPECT_FALSE(central.last(SmpEventComplete)->bond.peer_identity_present);
    // The central's last PDU is its DHKey check; no identity keys follow.
    EXPECT_EQ(central.sent.back()[0], SmpCodePairingDhKeyCheck);
    EXPECT_EQ(peripheral.sent[0][5], 0) << "key distribution fields zero without bonding";
    EXPECT_EQ(peripheral.sent[0][6], 0);
}

TEST_F(Smp, NumericComparisonShowsTheSameDigitsAndNeedsBothUsers) {
    struct Case {
        const char* name;
        bool central_accepts, peripheral_accepts;
        bool peripheral_answers_first; // before the central's DHKey check arrives
    };
    const Case cases[] = {
        {"both accept, peripheral late", true, true, false},
        {"both accept, peripheral first", true, true, true},
        {"central refuses", false, true, true},
        {"peripheral refuses", true, false, true},
        {"peripheral refuses late", true, false, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh sides for each case; assignment keeps their addresses, so configs built below
        // point at the new seeds.
        central = Side{nullptr, 7, {}, {}, {}, {}};
        peripheral = Side{nullptr, 9, {}, {}, {}, {}};
        SmpConfig a = config(central, CENTRAL_IRK, CENTRAL_IDENTITY);
        a.io_capability = SmpIoDisplayYesNo;
        // With MITM asked and a DisplayYesNo central against a KeyboardDisplay peripheral, the
        // model is Numeric Comparison.
        a.auth_req |= SMP_AUTH_MITM;
        open(a, config(peripheral, PERIPHERAL_IRK, PERIPHERAL));
        answer = {{SmpIoKeyboardDisplay, SMP_AUTH_BONDING | SMP_AUTH_SC | SMP_AUTH_MITM}};
        pair();
        ASSERT_TRUE(central.numeric && peripheral.numeric);
        EXPECT_EQ(*central.numeric, *peripheral.numeric);
        // The value shown is at most six decimal digits.
        EXPECT_LT(*central.numeric, 1000000u);
        EXPECT_EQ(smp_session_method(central.session), SmpMethodNumericComparison);

        // The peripheral's answer may come before or after the central's DHKey check reaches it;
        // both orders are exercised.
        if(c.peripheral_answers_first) {
            EXPECT_TRUE(smp_numeric_confirm(peripheral.session, c.peripheral_accepts, now));
            run();
        }
        // Skipped when an earlier refusal by the peripheral already ended the central's wait.
        if(smp_session_state(central.session) == SmpStateWaitUserConfirm) {
            EXPECT_TRUE(smp_numeric_confirm(central.session, c.central_accepts, now));
            run();
        }
        if(!c.peripheral_answers_first) {
            EXPECT_TRUE(smp_numeric_confirm(peripheral.session, c.peripheral_accepts, now));
            run();
        }
        if(c.central_accepts && c.peripheral_accepts) {
            ASSERT_TRUE(central.last(SmpEventComplete) && peripheral.last(SmpEventComplete));
            EXPECT_TRUE(central.last(SmpEventComplete)->bond.authenticated);
            EXPECT_TRUE(peripheral.last(SmpEventComplete)->bond.authenticated);
        } else {
            EXPECT_FALSE(central.last(SmpEventComplete) || peripheral.last(SmpEventComplete));
            // The side whose user refused reports the failure locally; the other learns it from a
            // Pairing Failed PDU and reports it as remote.
            const Side& refusing = c.central_accepts ? peripheral : central;
            const Side& other = c.central_accepts ? central : peripheral;
            ASSERT_TRUE(refusing.last(SmpEventFailed) && other.last(SmpEventFailed));
            EXPECT_EQ(refusing.last(SmpEventFailed)->reason, SmpReasonNumericComparisonFailed);
            EXPECT_FALSE(refusing.last(SmpEventFailed)->remote);
            EXPECT_EQ(other.last(SmpEventFailed)->reason, SmpReasonNumericComparisonFailed);
            EXPECT_TRUE(other.last(SmpEventFailed)->remote);
        }
        // Once the pairing has completed or failed there is no value left to confirm.
        EXPECT_FALSE(smp_numeric_confirm(central.session, true, now)) << "nothing left to confirm";
        smp_session_free(central.session);
        smp_session_free(peripheral.session);
        // Set to nullptr so TearDown does not free these sessions a second time.
        central.session = peripheral.session = nullptr;
    }
}

// What a peripheral answers to a Pairing Request it cannot honour.
TEST_F(Smp, ThePeripheralRefusesWhatItCannotDo) {
    struct Case {
        const char* name;
        // Octets in SmpPairingFeatures order: code, IO capability, OOB flag, auth requirements,
        // maximum key size, then the two key distribution fields.
        std::vector<uint8_t> request; // the central's Pairing Request
        // IO capability and auth requirements the owner answers with, passed to smp_respond.
        std::pair<uint8_t, uint8_t> answer;
        bool require_mitm;
        uint8_t reason;
    };
    const uint8_t jw = SMP_AUTH_BONDING | SMP_AUTH_SC;
    const Case cases[] = {
        {"legacy pairing",
         {0x01, 0x03, 0x00, 0x01, 0x10, 0x03, 0x03},
         {3, jw},
         false,
         SmpReasonAuthenticationRequirements},
        {"passkey entry",
         {0x01, 0x02, 0x00, 0x0D, 0x10, 0x03, 0x03},
         {0, jw | SMP_AUTH_MITM},
         false,
         SmpReasonPairingNotSupported},
        {"out of band", {0x01, 0x03, 0x01, 0x09, 0x10, 0x03, 0x03}, {3, jw}, false, SmpReasonOobNotAvailable},
        {"short key", {0x01, 0x03, 0x00, 0x09, 0x07, 0x03, 0x03}, {3, jw}, false, SmpReasonEncryptionKeySize},
        {"key size out of range",
         {0x01, 0x03, 0x00, 0x09, 0x11, 0x03, 0x03},
         {3, jw},
         false,
         SmpReasonInvalidParameters},
        {"unknown IO capability",
         {0x01, 0x05, 0x00, 0x09, 0x10, 0x03, 0x03},
         {3, jw},
         false,
         SmpReasonInvalidParameters},
        {"MITM required, Just Works",
         {0x01, 0x03, 0x00, 0x0D, 0x10, 0x03, 0x03},
         {3, jw},
         true,
         SmpReasonAuthenticationRequirements},
        {"one octet short", {0x01, 0x03, 0x00, 0x09, 0x10, 0x03}, {3, jw}, false, SmpReasonInvalidParameters},
    };
    // Each case drives a lone responder by hand with no partner session; its output is read
    // straight from the event queue.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side{nullptr, 3, {}, {}, {}, {}};
        SmpConfig pc = config(side, PERIPHERAL_IRK, PERIPHERAL);
        pc.require_mitm = c.require_mitm;
        SmpSession* s = smp_session_alloc(SmpRoleResponder, pc, CENTRAL, PERIPHERAL);
        smp_receive(s, c.request.data(), c.request.size(), now);
        // Called even when the request was already refused; its result is not checked.
        smp_respond(s, c.answer.first, c.answer.second, now);
        std::vector<uint8_t> last;
        SmpEvent e;
        bool failed = false;
        while(smp_next_event(s, &e)) {
            if(e.type == SmpEventSend) last = e.pdu;
            // Holds only for the last Failed event seen, which must carry the case's reason and be
            // local.
            if(e.type == SmpEventFailed) failed = e.reason == c.reason && !e.remote;
        }
        EXPECT_EQ(last, (std::vector<uint8_t>{SmpCodePairingFailed, c.reason}));
        // A well-formed seven-octet request starts a pairing that then fails with an event; the
        // one-octet-short request is refused on the air with no Failed event.
        EXPECT_EQ(failed, c.request.size() == sizeof(SmpPairingFeatures)) << "a pairing failed";
        EXPECT_EQ(smp_session_state(s), SmpStateIdle);
        smp_session_free(s);
    }
}

TEST_F(Smp, TheCentralRefusesAPeripheralThatWidensOrDropsSecureConnections) {
    struct Case {
        const char* name;
        std::vector<uint8_t> response;
        uint8_t reason;
    };
    const Case cases[] = {
        {"legacy", {0x02, 0x03, 0x00, 0x01, 0x10, 0x03, 0x03}, SmpReasonAuthenticationRequirements},
        {"more keys than asked", {0x02, 0x03, 0x00, 0x09, 0x10, 0x07, 0x03}, SmpReasonInvalidParameters},
        {"short key", {0x02, 0x03, 0x00, 0x09, 0x08, 0x03, 0x03}, SmpReasonEncryptionKeySize},
        {"a request instead", {0x01, 0x03, 0x00, 0x09, 0x10, 0x03, 0x03}, SmpReasonUnspecified},
    };
    // Each case lets a lone initiator send its request and then feeds it a hand-made reply in
    // place of a real peripheral.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side{nullptr, 5, {}, {}, {}, {}};
        SmpSession* s =
            smp_session_alloc(SmpRoleInitiator, config(side, CENTRAL_IRK, CENTRAL_IDENTITY), CENTRAL, PERIPHERAL);
        ASSERT_TRUE(smp_pair(s, now));
        // The response octets follow the same SmpPairingFeatures layout as the request.
        smp_receive(s, c.response.data(), c.response.size(), now);
        std::vector<uint8_t> last;
        SmpEvent e;
        while(smp_next_event(s, &e))
            if(e.type == SmpEventSend) last = e.pdu;
        EXPECT_EQ(last, (std::vector<uint8_t>{SmpCodePairingFailed, c.reason}));
        EXPECT_EQ(smp_session_state(s), SmpStateIdle);
        smp_session_free(s);
    }
}

// A PDU changed, dropped or added on the air fails the pairing on both sides with the
// reason the receiver gives, and the link can pair again afterwards.
TEST_F(Smp, TamperedOrOutOfOrderPdusFailThePairing) {
    struct Case {
        const char* name;
        bool from_central;
        uint8_t code; // the PDU touched
        std::function<void(std::vector<uint8_t>&)> change;
        uint8_t reason;
        bool peripheral_detects; // else the central does
    };
    // Toggles the low bit of the octet at the given index.
    auto flip = [](size_t at) { return [at](std::vector<uint8_t>& p) { p[at] ^= 0x01; }; };
    auto become = [](std::vector<uint8_t> other) { return [other](std::vector<uint8_t>& p) { p = other; }; };
    // A Pairing Random PDU: the code octet followed by sixteen octets of value.
    std::vector<uint8_t> random_pdu(17, 0x42);
    random_pdu[0] = SmpCodePairingRandom;
    const Case cases[] = {
        {"confirm changed", false, SmpCodePairingConfirm, flip(5), SmpReasonConfirmValueFailed, false},
        {"central's check changed", true, SmpCodePairingDhKeyCheck, flip(1), SmpReasonDhKeyCheckFailed, true},
        {"peripheral's check changed", false, SmpCodePairingDhKeyCheck, flip(16), SmpReasonDhKeyCheckFailed, false},
        {"central's key off the curve", true, SmpCodePairingPublicKey, flip(40), SmpReasonDhKeyCheckFailed, true},
        {"peripheral's key off the curve", false, SmpCodePairingPublicKey, flip(3), SmpReasonDhKeyCheckFailed, false},
        {"central's nonce changed", true, SmpCodePairingRandom, flip(9), SmpReasonDhKeyCheckFailed, true},
        {"random instead of the public key", true, SmpCodePairingPublicKey, become(random_pdu), SmpReasonUnspecified,
         true},
        {"public key cut short", true, SmpCodePairingPublicKey, [](std::vector<uint8_t>& p) { p.resize(64); },
         SmpReasonInvalidParameters, true},
        {"unknown code", true, SmpCodePairingRandom, become({0x1F, 0x00}), SmpReasonCommandNotSupported, true},
        {"empty PDU", false, SmpCodePairingConfirm, become({}), 0, false}, // dropped: nothing happens
        {"identity address not static", false, SmpCodeIdentityAddressInformation,
         [](std::vector<uint8_t>& p) {
             p[1] = 1;
             p[7] = 0x40;
         },
         SmpReasonInvalidParameters, false},
        {"identity keys swapped", false, SmpCodeIdentityInformation, become({0x09, 0, 1, 2, 3, 4, 5, 6}),
         SmpReasonUnspecified, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        central = Side{nullptr, 11, {}, {}, {}, {}};
        peripheral = Side{nullptr, 13, {}, {}, {}, {}};
        open();
        bool touched = false;
        // Captures c and touched by reference, so air is reset before the iteration ends; only the
        // first matching PDU is changed.
        air = [&](bool from_central, std::vector<uint8_t>& pdu) {
            if(touched || from_central != c.from_central || pdu.empty() || pdu[0] != c.code) return;
            touched = true;
            c.change(pdu);
        };
        pair();
        EXPECT_TRUE(touched);
        EXPECT_FALSE(central.last(SmpEventComplete) || peripheral.last(SmpEventComplete));
        // A reason of zero marks the dropped PDU, after which nothing fails and the pairing just
        // stalls.
        if(c.reason) {
            const Side& detecting = c.peripheral_detects ? peripheral : central;
            const Side& told = c.peripheral_detects ? central : peripheral;
            ASSERT_TRUE(detecting.last(SmpEventFailed));
            EXPECT_EQ(detecting.last(SmpEventFailed)->reason, c.reason);
            ASSERT_TRUE(told.last(SmpEventFailed));
            EXPECT_TRUE(told.last(SmpEventFailed)->remote);
            EXPECT_EQ(smp_session_state(central.session), SmpStateIdle);
            EXPECT_EQ(smp_session_state(peripheral.session), SmpStateIdle);
            // Pairing works again on the same link.
            air = nullptr;
            // air is already reset, so the second pairing runs untouched and must complete.
            pair();
            EXPECT_TRUE(central.last(SmpEventComplete) && peripheral.last(SmpEventComplete));
        } else {
            // Dropping the peripheral's confirm leaves the pairing stalled with the peripheral's
            // timer still armed.
            EXPECT_NE(smp_deadline(peripheral.session), 0u) << "still waiting";
        }
        air = nullptr;
        smp_session_free(central.session);
        smp_session_free(peripheral.session);
        central.session = peripheral.session = nullptr;
    }
}

TEST_F(Smp, EncryptionThatFailsOrComesOutOfTurnFailsThePairing) {
    open();
    auto_encrypt = false;
    pair();
    // Both keys are derived and announced, but the link never reports encryption, so neither side
    // can finish.
    ASSERT_EQ(smp_session_state(central.session), SmpStateWaitEncryption);
    ASSERT_EQ(smp_session_state(peripheral.session), SmpStateWaitEncryption);
    ASSERT_TRUE(central.ltk && peripheral.ltk);
    EXPECT_EQ(*central.ltk, *peripheral.ltk);
    // A failed encryption reported to the peripheral fails the pairing there and, through Pairing
    // Failed, at the central.
    smp_encryption_changed(peripheral.session, false, now);
    run();
    ASSERT_TRUE(peripheral.last(SmpEventFailed) && central.last(SmpEventFailed));
    EXPECT_EQ(peripheral.last(SmpEventFailed)->reason, SmpReasonUnspecified);

    // Encryption while the keys are still being agreed.
    central.events.clear();
    answer.reset();
    ASSERT_TRUE(smp_pair(central.session, now));
    run();
    ASSERT_EQ(smp_session_state(peripheral.session), SmpStateWaitLocalAnswer);
    // Encryption reported mid-pairing, while the peripheral awaits its owner's answer, fails the
    // pairing.
    smp_encryption_changed(peripheral.session, true, now);
    run();
    EXPECT_TRUE(central.last(SmpEventFailed) && central.last(SmpEventFailed)->remote);
    // Idle, encryption resumed with a stored key is no pairing's business.
    smp_encryption_changed(peripheral.session, true, now);
    SmpEvent e;
    EXPECT_FALSE(smp_next_event(peripheral.session, &e));
}

TEST_F(Smp, ThirtySecondsWithoutProgressEndSmpOnTheLink) {
    open();
    answer.reset(); // the peripheral's owner never answers
    ASSERT_TRUE(smp_pair(central.session, now));
    run();
    ASSERT_EQ(smp_session_state(peripheral.session), SmpStateWaitLocalAnswer);
    // The timer runs from when the Pairing Request went out at now.
    EXPECT_EQ(smp_deadline(central.session), now + SMP_TIMEOUT_MS);

    // One millisecond early: nothing changes.
    smp_tick(central.session, now + SMP_TIMEOUT_MS - 1);
    EXPECT_EQ(smp_session_state(central.session), SmpStateWaitPairingResponse);
    smp_tick(central.session, now + SMP_TIMEOUT_MS);
    // Each session times out only on its own tick; nothing crosses the air.
    smp_tick(peripheral.session, now + SMP_TIMEOUT_MS);
    run();
    for(Side* side : {&central, &peripheral}) {
        ASSERT_TRUE(side->last(SmpEventFailed));
        EXPECT_TRUE(side->last(SmpEventFailed)->timeout);
        EXPECT_EQ(smp_session_state(side->session), SmpStateTimedOut);
        EXPECT_EQ(smp_deadline(side->session), 0u);
    }
    // Nothing more on this link: no Pairing Failed, no new pairing, no answer.
    EXPECT_EQ(central.sent.size(), 1u);
    EXPECT_FALSE(smp_pair(central.session, now + 40000));
    EXPECT_FALSE(smp_respond(peripheral.session, 3, SMP_AUTH_SC, now + 40000));
    // A well-formed request in SmpPairingFeatures order, which a timed-out session ignores.
    const uint8_t request[] = {0x01, 0x03, 0x00, 0x09, 0x10, 0x03, 0x03};
    smp_receive(peripheral.session, request, sizeof request, now + 40000);
    SmpEvent e;
    EXPECT_FALSE(smp_next_event(peripheral.session, &e));
}

TEST_F(Smp, EachPduSentRestartsTheTimeOut) {
    SmpConfig a = config(central, CENTRAL_IRK, CENTRAL_IDENTITY);
    a.io_capability = SmpIoDisplayYesNo;
    a.auth_req |= SMP_AUTH_MITM;
    open(a, config(peripheral, PERIPHERAL_IRK, PERIPHERAL));
    answer = {{SmpIoDisplayYesNo, SMP_AUTH_BONDING | SMP_AUTH_SC | SMP_AUTH_MITM}};
    ASSERT_TRUE(smp_pair(central.session, now));
    // The PDUs answering the request go out 29 s in, still inside the first timeout.
    now += 29000;
    run(); // the answers all go out 29 s later
    ASSERT_EQ(smp_session_state(central.session), SmpStateWaitUserConfirm);
    // Sending those PDUs restarted the timer from the new now, not from when the request went out.
    EXPECT_EQ(smp_deadline(central.session), now + SMP_TIMEOUT_MS);
    // The user at the central takes too long to compare the digits.
    smp_tick(central.session, now + SMP_TIMEOUT_MS);
    EXPECT_EQ(smp_session_state(central.session), SmpStateTimedOut);
    // A timed-out session accepts no confirmation.
    EXPECT_FALSE(smp_numeric_confirm(central.session, true, now + SMP_TIMEOUT_MS));
}

TEST_F(Smp, ASecurityRequestLetsTheCentralStartPairing) {
    open();
    EXPECT_FALSE(smp_request_security(central.session, now)) << "a central does not ask itself";
    ASSERT_TRUE(smp_request_security(peripheral.session, now));
    run();
    const SmpEvent* request = central.last(SmpEventSecurityRequest);
    ASSERT_TRUE(request);
    // The request carries an auth requirements octet; with the default config it holds bonding and
    // Secure Connections.
    EXPECT_EQ(request->octet, SMP_AUTH_BONDING | SMP_AUTH_SC);
    pair();
    EXPECT_TRUE(central.last(SmpEventComplete));
}

TEST(SmpCodec, EveryPduRoundTripsAtItsSizeOnly) {
    for(unsigned code = 0; code < 0x100; code++) {
        // Zero for unknown codes; otherwise the whole PDU length including the code octet.
        const size_t size = smp_pdu_size(uint8_t(code));
        SmpPdu pdu;
        std::vector<uint8_t> bytes{uint8_t(code)};
        // Octet i holds i*29+1, e.g. 30, 59, 88, so every position has a distinct value and a
        // misplaced field shows in the round trip.
        for(size_t i = 1; i <= size; i++) bytes.push_back(uint8_t(i * 29 + 1)); // one more than the PDU
        if(size == 0) {
            EXPECT_EQ(smp_pdu_decode(bytes.data(), 1, &pdu), SmpDecodeUnknownCode) << code;
            continue;
        }
        // The known codes form one contiguous range.
        EXPECT_TRUE(code >= SmpCodePairingRequest && code <= SmpCodePairingKeypressNotification);
        EXPECT_NE(std::string(smp_code_name(uint8_t(code))), "?");
        // One octet too few or too many is refused; only the exact size decodes.
        EXPECT_EQ(smp_pdu_decode(bytes.data(), size - 1, &pdu), SmpDecodeBadLength) << code;
        EXPECT_EQ(smp_pdu_decode(bytes.data(), size + 1, &pdu), SmpDecodeBadLength) << code;
        ASSERT_EQ(smp_pdu_decode(bytes.data(), size, &pdu), SmpDecodeOk) << code;
        // Encoding returns exactly the first size octets, leaving off the extra one.
        EXPECT_EQ(smp_pdu_encode(pdu), std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size))) << code;
    }
    SmpPdu pdu;
    // No octets at all is its own result, apart from a bad length.
    EXPECT_EQ(smp_pdu_decode(nullptr, 0, &pdu), SmpDecodeEmpty);
    // Fields land where the air puts them.
    const uint8_t address[] = {0x09, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
    ASSERT_EQ(smp_pdu_decode(address, sizeof address, &pdu), SmpDecodeOk);
    // Address octets are copied in the order they arrive, with no reversal.
    EXPECT_EQ(pdu.address, (SmpAddress{1, {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6}}));
    const uint8_t id[] = {0x07, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(smp_pdu_decode(id, sizeof id, &pdu), SmpDecodeOk);
    // ediv is read little-endian: 0x34 then 0x12 give 0x1234, and the eight rand octets follow.
    EXPECT_EQ(pdu.ediv, 0x1234);
    EXPECT_EQ(pdu.rand[7], 8);
    EXPECT_STREQ(smp_reason_name(SmpReasonDhKeyCheckFailed), "DHKey Check Failed");
}

TEST(SmpCodec, AssociationModelFollowsTheIoCapabilities) {
    // Builds features with a sixteen-octet maximum key size and no keys to distribute; only IO
    // capability, auth requirements and the OOB flag vary.
    auto features = [](uint8_t io, uint8_t auth, uint8_t oob = 0) {
        return SmpPairingFeatures{SmpCodePairingRequest, io, oob, auth, 16, 0, 0};
    };
    const uint8_t sc = SMP_AUTH_SC, mitm = SMP_AUTH_SC | SMP_AUTH_MITM;
    struct Case {
        uint8_t io_a, auth_a, io_b, auth_b;
        SmpMethod method;
    };
    const Case cases[] = {
        {SmpIoDisplayYesNo, sc, SmpIoDisplayYesNo, sc, SmpMethodJustWorks}, // nobody asked for MITM
        {SmpIoDisplayYesNo, mitm, SmpIoDisplayYesNo, sc, SmpMethodNumericComparison},
        {SmpIoKeyboardDisplay, sc, SmpIoDisplayYesNo, mitm, SmpMethodNumericComparison},
        {SmpIoKeyboardDisplay, mitm, SmpIoKeyboardDisplay, mitm, SmpMethodNumericComparison},
        {SmpIoNoInputNoOutput, mitm, SmpIoKeyboardDisplay, mitm, SmpMethodJustWorks},
        {SmpIoDisplayOnly, mitm, SmpIoDisplayYesNo, mitm, SmpMethodJustWorks},
        {SmpIoDisplayOnly, mitm, SmpIoDisplayOnly, mitm, SmpMethodJustWorks},
        {SmpIoKeyboardOnly, mitm, SmpIoDisplayOnly, mitm, SmpMethodPasskey},
        {SmpIoKeyboardOnly, mitm, SmpIoKeyboardOnly, mitm, SmpMethodPasskey},
        {SmpIoDisplayYesNo, mitm, SmpIoKeyboardOnly, mitm, SmpMethodPasskey},
        {SmpIoKeyboardDisplay, mitm, SmpIoDisplayOnly, mitm, SmpMethodPasskey},
    };
    // Each pair is checked in both orders, since the model must not depend on which side
    // initiates.
    for(const Case& c : cases) {
        EXPECT_EQ(smp_method(features(c.io_a, c.auth_a), features(c.io_b, c.auth_b)), c.method)
            << int(c.io_a) << " " << int(c.io_b);
        EXPECT_EQ(smp_method(features(c.io_b, c.auth_b), features(c.io_a, c.auth_a)), c.method) << "symmetric";
    }
    // The OOB flag set by one side, with Secure Connections, chooses OOB over the IO capabilities.
    EXPECT_EQ(smp_method(features(3, sc, 1), features(3, sc)), SmpMethodOob);
}

} // namespace
