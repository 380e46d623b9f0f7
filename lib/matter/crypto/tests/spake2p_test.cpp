// SPAKE2+ between a prover and a verifier: the published vectors (RFC 9383 up to the
// transcript, draft-bar-cfrg-spake2plus-01 through the key schedule), an exchange computed by
// matter.js (the controller this device meets), wrong passcodes, hostile shares, the order of
// the calls, and the passcode verifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/crypto/tests/crypto_testing.h"

namespace {

using namespace chip;
using namespace chip::Crypto;
using namespace crypto_testing;

using Buffer = std::vector<uint8_t>;

// The suite with its random scalar fixed (when given), recording the transcript, the points
// Z and V, and the key schedule's input and output.
class Recorder : public Spake2p_P256_SHA256_HKDF_HMAC {
public:
    explicit Recorder(Buffer scalar = {}) : mScalar(std::move(scalar)) {}
    CHIP_ERROR FEGenerate(Spake2pFE* fe) override {
        if(mScalar.empty()) return Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(fe);
        return FELoad(mScalar.data(), mScalar.size(), fe);
    }
    // Called with Z, then V.
    CHIP_ERROR PointCofactorMul(Spake2pPoint* R) override {
        shared.emplace_back(R->bytes, R->bytes + sizeof(R->bytes));
        return Spake2p_P256_SHA256_HKDF_HMAC::PointCofactorMul(R);
    }
    Buffer transcript, ka, kc;
    std::vector<Buffer> shared;

protected:
    CHIP_ERROR Hash(const uint8_t* in, size_t in_len) override {
        transcript.insert(transcript.end(), in, in + in_len);
        return Spake2p_P256_SHA256_HKDF_HMAC::Hash(in, in_len);
    }
    CHIP_ERROR KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
                   const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) override {
        CHIP_ERROR err = Spake2p_P256_SHA256_HKDF_HMAC::KDF(secret, secret_length, salt, salt_length, info,
                                                            info_length, out, out_length);
        ka.assign(secret, secret + secret_length);
        kc.assign(out, out + out_length);
        return err;
    }

private:
    Buffer mScalar;
};

// One run of the protocol between two parties, every message kept.
struct Exchange {
    Buffer X, Y, cA, cB, proverKe, verifierKe;
    CHIP_ERROR verifierConfirm, proverConfirm;
};

struct Secrets {
    Buffer context, proverId, verifierId, proverW0, w1, verifierW0, L;
};

Exchange RunExchange(Recorder& prover, Recorder& verifier, const Secrets& s) {
    Exchange e;
    EXPECT_EQ(prover.Init(s.context.data(), s.context.size()), CHIP_NO_ERROR);
    EXPECT_EQ(verifier.Init(s.context.data(), s.context.size()), CHIP_NO_ERROR);
    EXPECT_EQ(prover.BeginProver(s.proverId.data(), s.proverId.size(), s.verifierId.data(), s.verifierId.size(),
                                 s.proverW0.data(), s.proverW0.size(), s.w1.data(), s.w1.size()),
              CHIP_NO_ERROR);
    EXPECT_EQ(verifier.BeginVerifier(s.verifierId.data(), s.verifierId.size(), s.proverId.data(), s.proverId.size(),
                                     s.verifierW0.data(), s.verifierW0.size(), s.L.data(), s.L.size()),
              CHIP_NO_ERROR);
    auto call = [](auto&& step, Buffer& out, size_t room) {
        out.assign(room, 0);
        size_t length = out.size();
        EXPECT_EQ(step(out.data(), &length), CHIP_NO_ERROR);
        out.resize(length);
    };
    call([&](uint8_t* out, size_t* len) { return prover.ComputeRoundOne(nullptr, 0, out, len); }, e.X, 65);
    call([&](uint8_t* out, size_t* len) { return verifier.ComputeRoundOne(e.X.data(), e.X.size(), out, len); }, e.Y,
         65);
    call([&](uint8_t* out, size_t* len) { return verifier.ComputeRoundTwo(e.X.data(), e.X.size(), out, len); }, e.cB,
         32);
    call([&](uint8_t* out, size_t* len) { return prover.ComputeRoundTwo(e.Y.data(), e.Y.size(), out, len); }, e.cA,
         32);
    e.verifierConfirm = verifier.KeyConfirm(e.cA.data(), e.cA.size());
    e.proverConfirm = prover.KeyConfirm(e.cB.data(), e.cB.size());
    for(auto [party, ke] : {std::pair{&prover, &e.proverKe}, std::pair{&verifier, &e.verifierKe}}) {
        ke->assign(16, 0);
        size_t length = ke->size();
        if(party->GetKeys(ke->data(), &length) != CHIP_NO_ERROR) ke->clear();
    }
    return e;
}

struct Vector {
    const char* name;
    std::string context; // hex
    std::string proverId, verifierId;
    const char *w0, *w1, *L, *x, *y, *X, *Y, *Z, *V;
    const char* transcript; // null: not published
    const char *ka, *kcAkcB, *cA, *cB, *ke;
};

std::string HexOf(const std::string& text) {
    std::string out;
    char hex[3];
    for(unsigned char c : text) {
        snprintf(hex, sizeof(hex), "%02x", c);
        out += hex;
    }
    return out;
}

std::vector<Vector> Vectors() {
    return {
        // RFC 9383's key schedule is not Matter's: its vectors are checked up to the transcript,
        // whose hash K_main = 4c59e1cc...8a29 ends in the Ke this schedule takes.
        {"RFC 9383 Appendix C", HexOf("SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256 Test Vectors"), "client", "server",
         "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3",
         "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba",
         "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064ef31dfaa903b91"
         "d1faea7093d835966efd",
         "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539",
         "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3",
         "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d171056b333"
         "dab97a79c7193e341727",
         "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab4"
         "6742c798a9a68437b048",
         "04bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56813b5337f9e4e67e2ca633117a4fbd"
         "559946ab474356c41839",
         "0458bf27c6bca011c9ce1930e8984a797a3419797b936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530db01c2"
         "ee405230b18997f16b68",
         "38000000000000005350414b45322b2d503235362d5348413235362d484b44462d5348413235362d484d41432d534841323536205465"
         "737420566563746f72730600000000000000636c69656e740600000000000000736572766572410000000000000004886e2f97ace46e"
         "55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a1"
         "2e2d20410000000000000004d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b4907d60aa6bfade45008a6"
         "36337f5168c64d9bd36034808cd564490b1e656edbe7410000000000000004ef3bd051bf78a2234ec0df197f7828060fe9856503579b"
         "b1733009042c15c0c1de127727f418b5966afadfdd95a6e4591d171056b333dab97a79c7193e341727410000000000000004c0f65da0"
         "d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d76173e09986ab46742c798"
         "a9a68437b048410000000000000004bbfce7dd7f277819c8da21544afb7964705569bdf12fb92aa388059408d50091a0c5f1d3127f56"
         "813b5337f9e4e67e2ca633117a4fbd559946ab474356c4183941000000000000000458bf27c6bca011c9ce1930e8984a797a3419797b"
         "936629a5a937cf2f11c8b9514b82b993da8a46e664f23db7c01edc87faa530db01c2ee405230b18997f16b682000000000000000bb8e"
         "1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3",
         "4c59e1ccf2cfb961aa31bd9434478a10", nullptr, nullptr, nullptr, "89b56cd11542f53d3576fb6c2a438a29"},
        {"draft-bar-cfrg-spake2plus-01", HexOf("SPAKE2+-P256-SHA256-HKDF draft-01"), "client", "server",
         "e6887cf9bdfb7579c69bf47928a84514b5e355ac034863f7ffaf4390e67d798c",
         "24b5ae4abda868ec9336ffc3b78ee31c5755bef1759227ef5372ca139b94e512",
         "0495645cfb74df6e58f9748bb83a86620bab7c82e107f57d6870da8cbcb2ff9f7063a14b6402c62f99afcb9706a4d1a143273259fe76f1"
         "c605a3639745a92154b9",
         "8b0f3f383905cf3a3bb955ef8fb62e24849dd349a05ca79aafb18041d30cbdb6",
         "2e0895b0e763d6d5a9564433e64ac3cac74ff897f6c3445247ba1bab40082a91",
         "04af09987a593d3bac8694b123839422c3cc87e37d6b41c1d630f000dd64980e537ae704bcede04ea3bec9b7475b32fa2ca3b684be14d1"
         "1645e38ea6609eb39e7e",
         "04417592620aebf9fd203616bbb9f121b730c258b286f890c5f19fea833a9c900cbe9057bc549a3e19975be9927f0e7614f08d1f0a108e"
         "ede5fd7eb5624584a4f4",
         "0471a35282d2026f36bf3ceb38fcf87e3112a4452f46e9f7b47fd769cfb570145b62589c76b7aa1eb6080a832e5332c36898426912e29c"
         "40ef9e9c742eee82bf30",
         "046718981bf15bc4db538fc1f1c1d058cb0eececf1dbe1b1ea08a4e25275d382e82b348c8131d8ed669d169c2e03a858db7cf6ca2853a4"
         "071251a39fbe8cfc39bc",
         nullptr, "f9cab9adcc0ed8e5a4db11a8505914b2", "0d248d7d19234f1486b2efba5179c52d556291df26d705a2caedd6474dd0079b",
         "d4376f2da9c72226dd151b77c2919071155fc22a2068d90b5faa6c78c11e77dd",
         "0660a680663e8c5695956fb22dff298b1d07a526cf3cc591adfecd1f6ef6e02e", "801db297654816eb4f02868129b9dc89"},
        // matter.js 0.17.9's own Spake2p with the passcode 20202021 (salt "SPAKE2P Key Salt",
        // 1000 iterations), no identities, the context SHA-256("tamber PASE context"), and the
        // draft's x and y. Its w0 and L are what Spake2pVerifier::Generate must give.
        {"matter.js exchange", "57fa446013833c6184cafc0248f69ecaeab31905e98fe1a632117002d89dbad5", "", "",
         "b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb35",
         "823d264225e36f4923b43ad64f8c862a30f4a129bbf9ee8074a32d6d67586a90",
         "0457f8ab79ee253ab6a8e46bb09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53513839b7c07fcc0627a1"
         "b8573a149fcd1fa466cf",
         "8b0f3f383905cf3a3bb955ef8fb62e24849dd349a05ca79aafb18041d30cbdb6",
         "2e0895b0e763d6d5a9564433e64ac3cac74ff897f6c3445247ba1bab40082a91",
         "0453e060f063e36e75c0103bb042c1281d2c71a72be8b297d382d25bb232f4f672436a3d4cd5f1d72572308aa113d53ace960509eebe6d"
         "3cda5a8a5b6b49a9154e",
         "04cfd3997370fb714be2ee327e61b0fe8284254296edbb432cac7bd082dedf56432fd49bee52eea799b3efb032bc486646c0e915e1a60a"
         "618525f7b744d74701fc",
         nullptr, nullptr, nullptr, nullptr, nullptr, "ae473d93ca011f99c78a64a09033cc2cf06543cae9499d8aecc0f1b6aa467004",
         "71e37708de43ef7bae703004418c3b06c8b94960ffc5d553f3e8956bfdcece46", "3b1f7ad7a10ca96c69a96a943b7f7678"},
    };
}

TEST(MatterCryptoSpake2p, PublishedVectors) {
    for(const Vector& v : Vectors()) {
        Booted([&] {
            Recorder prover(Hex(v.x)), verifier(Hex(v.y));
            Secrets setup{Hex(v.context), Bytes(v.proverId), Bytes(v.verifierId), Hex(v.w0), Hex(v.w1), Hex(v.w0), Hex(v.L)};
            Exchange e = RunExchange(prover, verifier, setup);
            EXPECT_EQ(e.X, Hex(v.X)) << v.name;
            EXPECT_EQ(e.Y, Hex(v.Y)) << v.name;
            for(Recorder* party : {&prover, &verifier}) {
                ASSERT_EQ(party->shared.size(), 2u) << v.name;
                // What a vector does not publish is not checked.
                auto expect = [&](const char* published, const Buffer& actual, const char* what) {
                    if(published) {
                        EXPECT_EQ(actual, Hex(published)) << v.name << ": " << what;
                    }
                };
                expect(v.Z, party->shared[0], "Z");
                expect(v.V, party->shared[1], "V");
                expect(v.transcript, party->transcript, "TT");
                expect(v.ka, party->ka, "Ka");
                expect(v.kcAkcB, party->kc, "KcA || KcB");
            }
            if(v.cA) {
                EXPECT_EQ(e.cA, Hex(v.cA)) << v.name;
            }
            if(v.cB) {
                EXPECT_EQ(e.cB, Hex(v.cB)) << v.name;
            }
            EXPECT_EQ(e.verifierConfirm, CHIP_NO_ERROR) << v.name;
            EXPECT_EQ(e.proverConfirm, CHIP_NO_ERROR) << v.name;
            EXPECT_EQ(e.proverKe, Hex(v.ke)) << v.name;
            EXPECT_EQ(e.verifierKe, Hex(v.ke)) << v.name;
        });
    }
}

// The device's side as PASE runs it: the verifier from the passcode, the prover's w0s and w1s
// straight from PBKDF2 (40 bytes each, reduced inside).
Secrets PaseSetup(uint32_t proverPasscode, uint32_t devicePasscode) {
    const Buffer salt = Bytes("SPAKE2P Key Salt");
    Secrets s;
    s.context = Hex("57fa446013833c6184cafc0248f69ecaeab31905e98fe1a632117002d89dbad5");
    Buffer ws(2 * kSpake2p_WS_Length);
    EXPECT_EQ(Spake2pVerifier::ComputeWS(1000, ByteSpan(salt.data(), salt.size()), proverPasscode, ws.data(),
                                         uint32_t(ws.size())),
              CHIP_NO_ERROR);
    s.proverW0.assign(ws.begin(), ws.begin() + kSpake2p_WS_Length);
    s.w1.assign(ws.begin() + kSpake2p_WS_Length, ws.end());
    Spake2pVerifier verifier;
    EXPECT_EQ(verifier.Generate(1000, ByteSpan(salt.data(), salt.size()), devicePasscode), CHIP_NO_ERROR);
    s.verifierW0.assign(verifier.mW0, verifier.mW0 + sizeof(verifier.mW0));
    s.L.assign(verifier.mL, verifier.mL + sizeof(verifier.mL));
    return s;
}

TEST(MatterCryptoSpake2p, ExchangeAgreesOnTheKey) {
    Booted([] {
        Recorder prover, verifier; // random scalars
        Exchange e = RunExchange(prover, verifier, PaseSetup(20202021, 20202021));
        EXPECT_EQ(e.verifierConfirm, CHIP_NO_ERROR);
        EXPECT_EQ(e.proverConfirm, CHIP_NO_ERROR);
        ASSERT_EQ(e.proverKe.size(), kSpake2p_Session_Key_Length);
        EXPECT_EQ(e.proverKe, e.verifierKe);
        EXPECT_EQ(prover.State(), CHIP_SPAKE2P_STATE::KC);
        EXPECT_EQ(verifier.State(), CHIP_SPAKE2P_STATE::KC);
    });
}

TEST(MatterCryptoSpake2p, WrongPasscodeFailsKeyConfirmation) {
    Booted([] {
        Recorder prover, verifier;
        Exchange e = RunExchange(prover, verifier, PaseSetup(20202022, 20202021));
        EXPECT_EQ(e.verifierConfirm, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
        EXPECT_EQ(e.proverConfirm, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
        // No key comes out of a failed confirmation.
        EXPECT_TRUE(e.proverKe.empty());
        EXPECT_TRUE(e.verifierKe.empty());
    });
}

// A verifier at round one, having answered `X`.
struct StartedVerifier {
    StartedVerifier() {
        setup = PaseSetup(20202021, 20202021);
        EXPECT_EQ(verifier.Init(setup.context.data(), setup.context.size()), CHIP_NO_ERROR);
        EXPECT_EQ(verifier.BeginVerifier(nullptr, 0, nullptr, 0, setup.verifierW0.data(), setup.verifierW0.size(),
                                         setup.L.data(), setup.L.size()),
                  CHIP_NO_ERROR);
    }
    CHIP_ERROR RoundOne(const Buffer& X) {
        uint8_t Y[65];
        size_t length = sizeof(Y);
        return verifier.ComputeRoundOne(X.empty() ? nullptr : X.data(), X.size(), Y, &length);
    }
    CHIP_ERROR RoundTwo(const Buffer& X) {
        uint8_t cB[32];
        size_t length = sizeof(cB);
        return verifier.ComputeRoundTwo(X.data(), X.size(), cB, &length);
    }
    Secrets setup;
    Spake2p_P256_SHA256_HKDF_HMAC verifier;
};

// A prover's share, honestly made.
Buffer ProverShare(const Secrets& setup) {
    Spake2p_P256_SHA256_HKDF_HMAC prover;
    EXPECT_EQ(prover.Init(setup.context.data(), setup.context.size()), CHIP_NO_ERROR);
    EXPECT_EQ(prover.BeginProver(nullptr, 0, nullptr, 0, setup.proverW0.data(), setup.proverW0.size(),
                                 setup.w1.data(), setup.w1.size()),
              CHIP_NO_ERROR);
    Buffer X(65);
    size_t length = X.size();
    EXPECT_EQ(prover.ComputeRoundOne(nullptr, 0, X.data(), &length), CHIP_NO_ERROR);
    return X;
}

TEST(MatterCryptoSpake2p, HostileSharesRefused) {
    Booted([] {
        // Off the curve, at either round.
        {
            StartedVerifier v;
            Buffer X = ProverShare(v.setup);
            X[40] ^= 1;
            EXPECT_NE(v.RoundOne(X), CHIP_NO_ERROR);
        }
        {
            StartedVerifier v;
            Buffer X = ProverShare(v.setup);
            ASSERT_EQ(v.RoundOne({}), CHIP_NO_ERROR);
            X[40] ^= 1;
            EXPECT_NE(v.RoundTwo(X), CHIP_NO_ERROR);
        }
        // Not 65 bytes.
        {
            StartedVerifier v;
            Buffer X = ProverShare(v.setup);
            X.pop_back();
            EXPECT_EQ(v.RoundOne(X), CHIP_ERROR_INVALID_ARGUMENT);
        }
        // Round two with another share than the one round one answered.
        {
            StartedVerifier v;
            ASSERT_EQ(v.RoundOne(ProverShare(v.setup)), CHIP_NO_ERROR);
            EXPECT_EQ(v.RoundTwo(ProverShare(v.setup)), CHIP_ERROR_INVALID_ARGUMENT);
        }
        // X = w0*M: X - w0*M is the identity, and Z with it; nothing may come of it.
        {
            StartedVerifier v;
            Spake2p_P256_SHA256_HKDF_HMAC suite;
            Spake2pFE w0;
            ASSERT_EQ(suite.FELoad(v.setup.verifierW0.data(), v.setup.verifierW0.size(), &w0), CHIP_NO_ERROR);
            Spake2pPoint mask;
            const Buffer M = Hex("04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f5ff355163e43ce224e0b"
                                 "0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20");
            Spake2pPoint m;
            std::memcpy(m.bytes, M.data(), M.size());
            ASSERT_EQ(suite.PointMul(&mask, &m, &w0), CHIP_NO_ERROR);
            Buffer X(mask.bytes, mask.bytes + sizeof(mask.bytes));
            ASSERT_EQ(v.RoundOne(X), CHIP_NO_ERROR); // a valid point on its own
            EXPECT_EQ(v.RoundTwo(X), CHIP_ERROR_INVALID_ARGUMENT);
        }
    });
}

TEST(MatterCryptoSpake2p, CallsOutOfTurn) {
    Booted([] {
        const Secrets s = PaseSetup(20202021, 20202021);
        uint8_t out[65];
        size_t length = sizeof(out);
        Buffer X = ProverShare(s);
        Spake2p_P256_SHA256_HKDF_HMAC party;
        // Nothing before Init.
        EXPECT_EQ(party.BeginVerifier(nullptr, 0, nullptr, 0, s.verifierW0.data(), s.verifierW0.size(), s.L.data(),
                                      s.L.size()),
                  CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(party.ComputeRoundOne(nullptr, 0, out, &length), CHIP_ERROR_INCORRECT_STATE);
        ASSERT_EQ(party.Init(s.context.data(), s.context.size()), CHIP_NO_ERROR);
        EXPECT_EQ(party.Init(s.context.data(), s.context.size()), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(party.ComputeRoundOne(X.data(), X.size(), out, &length), CHIP_ERROR_INCORRECT_STATE);
        ASSERT_EQ(party.BeginVerifier(nullptr, 0, nullptr, 0, s.verifierW0.data(), s.verifierW0.size(), s.L.data(),
                                      s.L.size()),
                  CHIP_NO_ERROR);
        EXPECT_EQ(party.ComputeRoundTwo(X.data(), X.size(), out, &length), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(party.KeyConfirm(out, 32), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(party.GetKeys(out, &length), CHIP_ERROR_INCORRECT_STATE);
        // Room for the share.
        length = 64;
        EXPECT_EQ(party.ComputeRoundOne(X.data(), X.size(), out, &length), CHIP_ERROR_BUFFER_TOO_SMALL);
        length = sizeof(out);
        ASSERT_EQ(party.ComputeRoundOne(X.data(), X.size(), out, &length), CHIP_NO_ERROR);
        EXPECT_EQ(party.ComputeRoundOne(X.data(), X.size(), out, &length), CHIP_ERROR_INCORRECT_STATE);
        length = 31;
        EXPECT_EQ(party.ComputeRoundTwo(X.data(), X.size(), out, &length), CHIP_ERROR_BUFFER_TOO_SMALL);
        length = sizeof(out);
        ASSERT_EQ(party.ComputeRoundTwo(X.data(), X.size(), out, &length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(party.GetKeys(out, &length), CHIP_ERROR_INCORRECT_STATE); // not confirmed yet
        EXPECT_EQ(party.KeyConfirm(out, 31), CHIP_ERROR_INVALID_ARGUMENT);
        // Cleared, it starts over.
        party.Clear();
        EXPECT_EQ(party.State(), CHIP_SPAKE2P_STATE::PREINIT);
        EXPECT_EQ(party.Init(s.context.data(), s.context.size()), CHIP_NO_ERROR);
    });
}

TEST(MatterCryptoSpake2p, StartRefusesBadSecrets) {
    Booted([] {
        const Secrets s = PaseSetup(20202021, 20202021);
        Buffer badL = s.L;
        badL[10] ^= 1;
        Buffer longW0(kSpake2p_WS_Length + 1, 1);
        struct Case {
            const char* name;
            const Buffer& w0;
            const Buffer& L;
        };
        const Case cases[] = {{"L off the curve", s.verifierW0, badL}, {"w0 of 41 bytes", longW0, s.L}};
        for(const Case& c : cases) {
            Spake2p_P256_SHA256_HKDF_HMAC verifier;
            ASSERT_EQ(verifier.Init(s.context.data(), s.context.size()), CHIP_NO_ERROR);
            EXPECT_NE(verifier.BeginVerifier(nullptr, 0, nullptr, 0, c.w0.data(), c.w0.size(), c.L.data(), c.L.size()),
                      CHIP_NO_ERROR)
                << c.name;
            EXPECT_EQ(verifier.State(), CHIP_SPAKE2P_STATE::INIT) << c.name;
        }
    });
}

// --- The passcode verifier ---------------------------------------------------------------------

TEST(MatterCryptoSpake2pVerifier, FromPasscodeAsMatterJsComputesIt) {
    Booted([] {
        const Buffer salt = Bytes("SPAKE2P Key Salt");
        Spake2pVerifier verifier;
        ASSERT_EQ(verifier.Generate(1000, ByteSpan(salt.data(), salt.size()), 20202021), CHIP_NO_ERROR);
        const Buffer w0 = Hex("b96170aae803346884724fe9a3b287c30330c2a660375d17bb205a8cf1aecb35");
        const Buffer L = Hex("0457f8ab79ee253ab6a8e46bb09e543ae422736de501e3db37d441fe344920d09548e4c18240630c4ff4913c53"
                             "513839b7c07fcc0627a1b8573a149fcd1fa466cf");
        EXPECT_EQ(Buffer(verifier.mW0, verifier.mW0 + 32), w0);
        EXPECT_EQ(Buffer(verifier.mL, verifier.mL + 65), L);

        Buffer stored(kSpake2p_VerifierSerialized_Length);
        MutableByteSpan storedSpan(stored.data(), stored.size());
        ASSERT_EQ(verifier.Serialize(storedSpan), CHIP_NO_ERROR);
        Buffer expected = w0;
        expected.insert(expected.end(), L.begin(), L.end());
        EXPECT_EQ(stored, expected);
        Spake2pVerifier restored;
        ASSERT_EQ(restored.Deserialize(ByteSpan(stored.data(), stored.size())), CHIP_NO_ERROR);
        EXPECT_EQ(Buffer(restored.mW0, restored.mW0 + 32), w0);
        EXPECT_EQ(Buffer(restored.mL, restored.mL + 65), L);
    });
}

TEST(MatterCryptoSpake2pVerifier, ParameterLimits) {
    struct Case {
        size_t saltLength;
        uint32_t iterations;
        CHIP_ERROR expected;
    };
    const Case cases[] = {
        {16, 1000, CHIP_NO_ERROR},
        {32, 1000, CHIP_NO_ERROR},
        {16, 100000, CHIP_NO_ERROR},
        {15, 1000, CHIP_ERROR_INVALID_ARGUMENT},
        {33, 1000, CHIP_ERROR_INVALID_ARGUMENT},
        {16, 999, CHIP_ERROR_INVALID_ARGUMENT},
        {16, 100001, CHIP_ERROR_INVALID_ARGUMENT},
        {0, 1000, CHIP_ERROR_INVALID_ARGUMENT},
    };
    Booted([&] {
        for(const Case& c : cases) {
            Buffer salt(c.saltLength, 0x5a);
            Spake2pVerifier verifier;
            EXPECT_EQ(verifier.Generate(c.iterations, ByteSpan(salt.data(), salt.size()), 20202021), c.expected)
                << c.saltLength << " " << c.iterations;
        }
    });
}

TEST(MatterCryptoSpake2pVerifier, StoredFormSizes) {
    Booted([] {
        Spake2pVerifier verifier;
        for(size_t size : {size_t(96), size_t(98), size_t(0)}) {
            Buffer stored(size, 1);
            EXPECT_EQ(verifier.Deserialize(ByteSpan(stored.data(), stored.size())), CHIP_ERROR_INVALID_ARGUMENT) << size;
        }
        Buffer out(96);
        MutableByteSpan outSpan(out.data(), out.size());
        EXPECT_EQ(verifier.Serialize(outSpan), CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}

} // namespace
