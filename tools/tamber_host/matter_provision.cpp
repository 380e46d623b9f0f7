// tamber-host matter provision.
#include "matter_provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "host_link/cli_session.h"
#include "host_link/crypto_backup_client.h"
#include "vexo_hal/crypto.h"

using namespace host_link;

namespace tamber_host {
namespace {

namespace m = matter;

constexpr const char* kUsage = "usage: matter provision --test DIR [--force]";
// Where the attestation key's public key and request go (types 10 and 11); the key itself is
// type 13, id 0.
constexpr uint32_t kAttestationKeyId = 0;
constexpr const char* kVendorName = "Tamber Test Vendor";
constexpr const char* kProductName = "Tamber Test Light";

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool read_text(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Written whole under a temporary name, then renamed over the file: a reader never sees half.
bool write_file(const std::string& path, const void* data, size_t size, mode_t mode, std::string* error) {
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if(fd < 0) {
        if(error) *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    fchmod(fd, mode);
    size_t done = 0;
    while(done < size) {
        const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
        if(n <= 0) break;
        done += size_t(n);
    }
    const bool ok = close(fd) == 0 && done == size && rename(temporary.c_str(), path.c_str()) == 0;
    if(!ok) {
        if(error) *error = "cannot write " + path + ": " + strerror(errno);
        unlink(temporary.c_str());
    }
    return ok;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    return write_file(path, text.data(), text.size(), mode, error);
}

// The folder, owner only, made when missing.
bool owner_only_dir(const std::string& path, std::string* error) {
    if(mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if(error) *error = "cannot make " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if(stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || chmod(path.c_str(), 0700) != 0) {
        if(error) *error = path + " is not a folder of ours";
        return false;
    }
    return true;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for(uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::vector<uint8_t> le(uint32_t value, size_t size) {
    std::vector<uint8_t> bytes;
    for(size_t i = 0; i < size; i++) bytes.push_back(uint8_t(value >> (8 * i)));
    return bytes;
}

std::vector<uint8_t> text_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The tool's test authorities in DIR: the PAA (its certificate beside the controller's other
// files), the PAI and the declaration's signer; their keys in DIR/private.
struct AuthorityFiles {
    std::string cert;
    std::string key;
};

struct Files {
    std::string dir;
    std::string priv() const { return join(dir, "private"); }
    AuthorityFiles paa() const { return {join(dir, "paa.pem"), join(priv(), "paa-key.pem")}; }
    AuthorityFiles pai() const { return {join(priv(), "pai.pem"), join(priv(), "pai-key.pem")}; }
    AuthorityFiles signer() const { return {join(dir, "cd-signer.pem"), join(priv(), "cd-signer-key.pem")}; }
    std::string identity() const { return join(dir, "identity.txt"); }
    std::string declaration() const { return join(dir, "cd.der"); }
};

enum class Loaded { Absent, Yes, Broken };

Loaded load_authority(const AuthorityFiles& files, m::Authority& out, std::string* why) {
    const bool have_cert = exists(files.cert);
    const bool have_key = exists(files.key);
    if(!have_cert && !have_key) return Loaded::Absent;
    std::string cert_pem, key_pem;
    if(!read_text(files.cert, cert_pem) || !read_text(files.key, key_pem)) {
        if(why) *why = "cannot read " + (have_cert ? files.key : files.cert);
        return Loaded::Broken;
    }
    std::string error;
    out.cert = m::certificate_from_pem(cert_pem, &error);
    out.key = out.cert ? m::key_from_pem(key_pem, &error) : nullptr;
    if(!out.cert || !out.key || !m::certificate_matches_key(*out.cert, *out.key)) {
        if(why) *why = files.cert + " and " + files.key + (error.empty() ? " do not belong together" : ": " + error);
        return Loaded::Broken;
    }
    uint8_t id[64];
    size_t size = sizeof id;
    unsigned critical = 0;
    if(gnutls_x509_crt_get_subject_key_id(out.cert->crt, id, &size, &critical) != 0) {
        if(why) *why = files.cert + " has no subject key identifier";
        return Loaded::Broken;
    }
    out.key_id.assign(id, id + size);
    return Loaded::Yes;
}

bool save_authority(const AuthorityFiles& files, const m::Authority& authority, std::string* error) {
    std::string key;
    return m::key_pem(*authority.key, key, error) && write_file(files.key, key, 0600, error) &&
           write_file(files.cert, m::certificate_pem(*authority.cert), 0644, error);
}

// The remote shell, one command at a time: what it printed up to its "RET:" line.
class Shell {
public:
    explicit Shell(Link& link) : link_(link), session_(link) {}
    // Leaves the shell and takes the co-processor's goodbye off the link, so that a later
    // session on the same link does not read it as its own end.
    ~Shell() {
        if(!open_ || !session_.send_disconnect()) return;
        const uint64_t deadline = link_.transport().now_ms() + kCliOpenTimeoutMs;
        while(!session_.peer_disconnected() && link_.status() == LinkStatus::Ok && link_.transport().now_ms() < deadline) {
            link_.pump(10);
            session_.take_messages(output_);
        }
    }

    bool open(uint32_t timeout_ms, std::string* error) {
        if(!session_.open(kCliOpenTimeoutMs, error)) return false;
        open_ = true;
        if(!read_until(">: ", 0, timeout_ms)) {
            if(error) *error = "the co-processor's shell did not show its prompt";
            return false;
        }
        return true;
    }

    // True for "RET: 0"; `output` holds what the command printed either way.
    bool run(const std::string& command, uint32_t timeout_ms, std::string& output) {
        const size_t mark = output_.size();
        const std::string line = command + "\r";
        if(!session_.send_input(reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
            output = "(the command could not be sent)";
            return false;
        }
        const bool answered = read_until("RET: ", mark, timeout_ms) && read_until("\n", output_.find("RET: ", mark), timeout_ms);
        output = output_.substr(mark);
        if(!answered) return false;
        return output.find("RET: 0") != std::string::npos;
    }

private:
    bool read_until(const std::string& needle, size_t from, uint32_t timeout_ms) {
        const uint64_t deadline = link_.transport().now_ms() + timeout_ms;
        for(;;) {
            session_.take_messages(output_);
            if(output_.find(needle, from) != std::string::npos) return true;
            if(session_.peer_disconnected() || link_.status() != LinkStatus::Ok ||
               link_.transport().now_ms() >= deadline) {
                return false;
            }
            link_.pump(10);
        }
    }

    Link& link_;
    CliSession session_;
    bool open_ = false;
    std::string output_;
};

// "Key 0:13:1 write ERROR: Duplicate key" out of a command's output, or its last words.
std::string failure_of(const std::string& output) {
    const size_t error = output.find("ERROR: ");
    size_t start = error == std::string::npos ? output.rfind("Error: ") : output.rfind("Key ", error);
    if(start == std::string::npos) start = output.size() > 80 ? output.size() - 80 : 0;
    std::string text = output.substr(start, output.find('\r', start) - start);
    return text.empty() ? "no answer" : text;
}

struct Item {
    uint32_t type;
    uint32_t id;
    std::vector<uint8_t> data;
    const char* what;
};

class Provisioning {
public:
    Provisioning(Link& link, const MatterProvisionRequest& request, const CommandIo& io,
                 const MatterProvisionOptions& options)
        : request_(request), io_(io), options_(options), files_{request.dir}, shell_(link), backup_(link) {}

    int run();

private:
    int refuse(const std::string& text) {
        io_.note(text + "; nothing was changed");
        return 1;
    }
    int fail(const std::string& text) {
        io_.note(text);
        return 1;
    }
    bool authorities(std::string* error);
    bool command(const std::string& line, const char* what, std::string* output = nullptr);

    const MatterProvisionRequest& request_;
    const CommandIo& io_;
    const MatterProvisionOptions& options_;
    Files files_;
    Shell shell_;
    CryptoBackupClient backup_;
    m::Authority paa_, pai_, signer_;
    bool new_chain_ = false, new_signer_ = false;
};

bool Provisioning::authorities(std::string* error) {
    const time_t now = options_.now();
    std::string why;
    const Loaded paa = load_authority(files_.paa(), paa_, &why);
    const Loaded pai = paa == Loaded::Broken ? Loaded::Broken : load_authority(files_.pai(), pai_, &why);
    if(paa == Loaded::Yes && pai == Loaded::Yes) {
        if(gnutls_x509_crt_check_issuer(pai_.cert->crt, paa_.cert->crt) == 0) {
            *error = files_.pai().cert + " was not issued by " + files_.paa().cert;
            return false;
        }
    } else if(paa == Loaded::Absent && pai == Loaded::Absent) {
        new_chain_ = true;
        if(!m::make_authority(m::CertificateKind::Paa, "Tamber Matter Test PAA", nullptr, now, options_.random, paa_, error) ||
           !m::make_authority(m::CertificateKind::Pai, "Tamber Matter Test PAI", &paa_, now, options_.random, pai_, error)) {
            return false;
        }
    } else {
        *error = "the test PAA and PAI in " + request_.dir + " are incomplete or unreadable (" +
                 (why.empty() ? "one of them is missing" : why) + "); remove " + request_.dir + " to start afresh";
        return false;
    }
    switch(load_authority(files_.signer(), signer_, &why)) {
    case Loaded::Yes:
        return true;
    case Loaded::Absent:
        new_signer_ = true;
        return m::make_authority(m::CertificateKind::DeclarationSigner, "Tamber Matter Test CD Signer", nullptr, now,
                                 options_.random, signer_, error);
    case Loaded::Broken:
        break;
    }
    *error = "the test declaration signer in " + request_.dir + " is unreadable (" + why + "); remove " +
             request_.dir + " to start afresh";
    return false;
}

bool Provisioning::command(const std::string& line, const char* what, std::string* output) {
    std::string text;
    if(shell_.run(line, options_.command_timeout_ms, text)) {
        if(output) *output = text;
        return true;
    }
    io_.note(std::string("the co-processor refused to ") + what + ": " + failure_of(text) +
             "; its key area may now hold part of an identity, which --force takes out");
    return false;
}

int Provisioning::run() {
    // Refusals first, before anything is changed.
    if(!request_.force && exists(files_.identity())) {
        return refuse(request_.dir + " already holds an identity (identity.txt); --force replaces it");
    }
    std::string error;
    if(!shell_.open(options_.command_timeout_ms, &error)) {
        return fail("no remote shell on the co-processor (" + error +
                    "): provisioning needs the shell's channel, which an open shell holds (./tamber run's does); "
                    "provision with --firmware, or on a firmware started with --wait-for-host");
    }
    if(!backup_.open(kCryptoBackupTimeoutMs, &error)) return fail(error);
    std::vector<uint8_t> image;
    if(const CryptoBackupResult r = backup_.read_area(image); r != CryptoBackupResult::Ok) {
        return fail(std::string("cannot read the key area: ") + crypto_backup_result_name(r));
    }
    std::string why;
    if(!key_area_image_check(image, &why)) {
        return refuse("the key area does not read as the key storage keeps it (" + why + ")");
    }
    size_t earlier = 0;
    for(const m::KeyRecord& record : m::key_area_records(image)) earlier += m::is_identity_record(record) ? 1 : 0;
    if(earlier > 0 && !request_.force) {
        return refuse("the co-processor already holds a Matter identity (" + std::to_string(earlier) +
                      " items in its key area); --force replaces it");
    }
    if(!authorities(&error)) return refuse(error);
    if(!owner_only_dir(request_.dir, &error) || !owner_only_dir(files_.priv(), &error)) return refuse(error);

    // From here on the co-processor changes.
    if(earlier > 0) {
        const std::vector<uint8_t> kept = m::key_area_without(image, m::is_identity_record);
        if(const CryptoBackupResult r = backup_.restore(kept, &why); r != CryptoBackupResult::Ok) {
            return fail(std::string("cannot take the earlier identity out of the key area: ") +
                        crypto_backup_result_name(r) + (why.empty() ? "" : " (" + why + ")"));
        }
        io_.note("the earlier identity's " + std::to_string(earlier) + " items were taken out of the key area");
    }

    const uint32_t passcode = m::random_passcode(options_.random);
    const uint16_t discriminator = m::random_discriminator(options_.random);
    std::vector<uint8_t> salt(m::kSaltSize);
    options_.random(salt.data(), salt.size());
    const std::vector<uint8_t> verifier = m::spake2p_verifier(passcode, salt, m::kTestIterations);
    if(verifier.size() != m::kVerifierSize) return fail("cannot compute the SPAKE2+ verifier");
    uint8_t serial_bytes[4];
    options_.random(serial_bytes, sizeof serial_bytes);
    std::string serial = "TAMBER-";
    for(char c : hex(std::vector<uint8_t>(serial_bytes, serial_bytes + 4))) serial += char(toupper(c));

    // The attestation key is made in the key area; only its request comes out.
    std::string output;
    const std::string key_id = std::to_string(kAttestationKeyId);
    if(!command("crypto gen_csr 0 " + key_id + " 0 --type 13 CN=Tamber Matter DAC", "make the attestation key") ||
       !command("crypto read 0 11 " + key_id, "give the attestation key's request", &output)) {
        return 1;
    }
    std::unique_ptr<m::PublicKey> device_key = m::request_public_key(m::shell_key_data(output), &error);
    if(!device_key) return fail(error);
    std::unique_ptr<m::Certificate> dac = m::issue(m::CertificateKind::Dac, "Tamber Matter Test DAC " + serial,
                                                   *device_key, &pai_, nullptr, options_.now(), options_.random, &error);
    if(!dac) return fail(error);
    if(dac->der.size() > m::kMaxDacSize) return fail("the DAC came out longer than 600 bytes");

    const time_t now = options_.now();
    struct tm utc{};
    gmtime_r(&now, &utc);
    const uint16_t year = uint16_t(utc.tm_year + 1900);
    const std::vector<Item> items = {
        {VexoHalCryptoKeyTypeMatterAttestation, 1, dac->der, "store the DAC"},
        {VexoHalCryptoKeyTypeMatterAttestation, 2, pai_.cert->der, "store the PAI"},
        {VexoHalCryptoKeyTypeMatterSetup, 0, salt, "store the salt"},
        {VexoHalCryptoKeyTypeMatterSetup, 1, verifier, "store the verifier"},
        {VexoHalCryptoKeyTypeMatterSetup, 2, le(m::kTestIterations, 4), "store the iteration count"},
        {VexoHalCryptoKeyTypeMatterSetup, 3, le(discriminator, 2), "store the discriminator"},
        {VexoHalCryptoKeyTypeMatterSetup, 4, le(passcode, 4), "store the passcode"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 0, le(m::kTestVendorId, 2), "store the vendor id"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 1, le(m::kTestProductId, 2), "store the product id"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 2, text_bytes(kVendorName), "store the vendor name"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 3, text_bytes(kProductName), "store the product name"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 7, text_bytes(serial), "store the serial number"},
        {VexoHalCryptoKeyTypeMatterDeviceInfo, 8,
         {uint8_t(year), uint8_t(year >> 8), uint8_t(utc.tm_mon + 1), uint8_t(utc.tm_mday)},
         "store the manufacturing date"},
    };
    for(const Item& item : items) {
        const std::string line = "crypto write 0 " + std::to_string(item.type) + " " + std::to_string(item.id) + " 0 " +
                                 std::to_string(item.data.size()) + " " + hex(item.data);
        if(!command(line, item.what)) return 1;
    }

    // What a controller and the device's host need.
    const std::vector<uint8_t> declaration = m::certification_declaration(
        m::declaration_content(m::kTestVendorId, m::kTestProductId, m::kOnOffLightDeviceType), signer_, &error);
    if(declaration.empty()) return fail(error);
    if(declaration.size() > m::kMaxDeclarationSize) return fail("the certification declaration came out longer than 512 bytes");
    const m::OnboardingCodes codes = m::onboarding_codes(passcode, discriminator, m::kTestVendorId, m::kTestProductId);
    const std::string identity = matter_identity_text(passcode, discriminator, codes);
    if((new_chain_ && (!save_authority(files_.paa(), paa_, &error) || !save_authority(files_.pai(), pai_, &error))) ||
       (new_signer_ && !save_authority(files_.signer(), signer_, &error)) ||
       !write_file(files_.declaration(), declaration.data(), declaration.size(), 0644, &error) ||
       !write_file(files_.identity(), identity, 0600, &error)) {
        return fail(error + " (the co-processor holds the new identity; --force makes it again)");
    }
    printf("%s", identity.c_str());
    fflush(stdout);
    io_.note("Matter test identity provisioned (vendor 0xFFF1, product 0x8000, serial " + serial + "); a controller trusts " +
             files_.paa().cert + " and " + files_.signer().cert + ", the host sends " + files_.declaration());
    return 0;
}

} // namespace

std::optional<MatterProvisionRequest> matter_parse(const std::vector<std::string>& args, std::string* error) {
    MatterProvisionRequest request;
    bool test = false;
    if(args.empty() || args[0] != "provision") {
        if(error) *error = kUsage;
        return std::nullopt;
    }
    for(size_t i = 1; i < args.size(); i++) {
        if(args[i] == "--test" && i + 1 < args.size() && request.dir.empty()) {
            test = true;
            request.dir = args[++i];
        } else if(args[i] == "--force") {
            request.force = true;
        } else {
            if(error) *error = "unexpected argument " + args[i] + " (" + kUsage + ")";
            return std::nullopt;
        }
    }
    // Only a test identity can be made here: a production one comes from a factory's PKI.
    if(!test || request.dir.empty()) {
        if(error) *error = kUsage;
        return std::nullopt;
    }
    while(request.dir.size() > 1 && request.dir.back() == '/') request.dir.pop_back();
    return request;
}

int matter_provision(Link& link, const MatterProvisionRequest& request, const CommandIo& io,
                     const MatterProvisionOptions& options) {
    Provisioning provisioning(link, request, io, options);
    return provisioning.run();
}

std::string matter_identity_text(uint32_t passcode, uint16_t discriminator, const matter::OnboardingCodes& codes) {
    char text[256];
    snprintf(text, sizeof text, "passcode: %08u\ndiscriminator: %u\nqr: %s\nmanual: %s\n", unsigned(passcode),
             unsigned(discriminator), codes.qr.c_str(), codes.manual.c_str());
    return text;
}

} // namespace tamber_host
