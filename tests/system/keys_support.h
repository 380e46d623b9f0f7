// Support for the key storage tests: the remote shell's "crypto" command, the key channels,
// openssl in a scratch directory, and a reading of key area images as the firmware reads them.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>

#include "firmware_applications_si917/applications.h"
#include "firmware_testing.h"
#include "vexo/core/record.h"
#include "vexo_hal/crypto_scan.h"

namespace keys_test {

// The key commands wait for the Wi-Fi service's record (the NWP is up); without that service in
// this build a stand-in record lets them.
inline void wifi_stand_in() {
    for(size_t i = 0; i < TAMBER_SERVICES_COUNT; i++) {
        if(strcmp(TAMBER_SERVICES[i].name, "WifiSrv") == 0) return;
    }
    intercom_testing_start_thread("WifiStandIn", [] { vexo_record_create("wifi", nullptr); });
}

// Runs one command at the prompt and returns what it printed, up to and with its "RET:" line.
inline std::string run(RemoteShell& shell, const std::string& command, uint32_t timeout_ms = 5000) {
    size_t mark = shell.output.size();
    if(!shell.type(command + "\r")) return "";
    if(!shell.read_until("RET: ", timeout_ms, mark)) return shell.output.substr(mark);
    size_t ret = shell.output.find("RET: ", mark);
    shell.read_until("\r\n", timeout_ms, ret);
    return shell.output.substr(mark);
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for(uint8_t b : bytes) {
        snprintf(two, sizeof(two), "%02x", b);
        text += two;
    }
    return text;
}

// The bytes of the "%08lx: xx xx ..." lines after `from` in a command's output.
inline std::vector<uint8_t> dumped_bytes(const std::string& output, const std::string& from = "key_data:") {
    std::vector<uint8_t> bytes;
    size_t at = output.find(from);
    if(at == std::string::npos) return bytes;
    std::istringstream lines(output.substr(at + from.size()));
    std::string line;
    while(std::getline(lines, line)) {
        if(line.size() < 10 || line[8] != ':' ||
           line.find_first_not_of("0123456789abcdef") < 8) {
            continue;
        }
        std::istringstream words(line.substr(10));
        std::string word;
        while(words >> word) bytes.push_back(uint8_t(strtoul(word.c_str(), nullptr, 16)));
    }
    return bytes;
}

class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/tamber_keys_test.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(*this / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(*this / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Runs a shell command line inside the directory; true when it exits with 0.
    bool sh(const std::string& command) const {
        return std::system(("cd '" + path_ + "' && " + command + " >>openssl.log 2>&1").c_str()) == 0;
    }

private:
    std::string path_;
};

inline bool have_openssl() {
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

using RecordKey = std::tuple<int, uint32_t, uint32_t>; // partition, type, id

// The records of an image that the key storage would serve: whole records with a good CRC,
// found by the storage's own walk.
inline std::map<RecordKey, std::vector<uint8_t>> readable_records(const std::vector<uint8_t>& area) {
    std::map<RecordKey, std::vector<uint8_t>> records;
    constexpr uint32_t H = VEXO_HAL_CRYPTO_HEADER_SIZE;
    const uint32_t bounds[2][2] = {{0x0000, 0x4000}, {0x4000, 0x5000}};
    for(int p = 0; p < 2; p++) {
        uint32_t pos = bounds[p][0];
        while(vexo_hal_crypto_scan_has_room(pos, bounds[p][1])) {
            VexoHalCryptoKeyHeader h;
            memcpy(&h, area.data() + pos, H);
            const VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(h, pos, bounds[p][1]);
            const VexoHalCryptoSlot slot = step.slot;
            if(slot == VexoHalCryptoSlotErased || slot == VexoHalCryptoSlotOverrun || slot == VexoHalCryptoSlotDamaged) break;
            if(slot == VexoHalCryptoSlotRecord) {
                uint8_t zeros[VEXO_HAL_CRYPTO_KEY_DATA_SIZE] = {};
                uLong crc = crc32(0, area.data() + pos, 24);
                crc = crc32(crc, area.data() + pos + H, h.size);
                crc = crc32(crc, zeros, VEXO_HAL_CRYPTO_KEY_DATA_SIZE - h.size);
                RecordKey key{p, uint32_t(h.type), uint32_t(h.id)};
                if(uint32_t(crc) == h.crc32 && !records.count(key)) {
                    records[key] = std::vector<uint8_t>(area.begin() + pos, area.begin() + pos + H + h.size);
                }
            }
            pos = step.next;
        }
    }
    return records;
}

// Whether `signature` (DER) is ECDSA P-256 over SHA-256 of `data` by the uncompressed point `pub`.
inline bool p256_verifies(const std::vector<uint8_t>& pub, const uint8_t* data, size_t size,
                          const std::vector<uint8_t>& signature) {
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    uint8_t hash[32];
    bool ok = mbedtls_ecp_group_load(&ecdsa.grp, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
              mbedtls_ecp_point_read_binary(&ecdsa.grp, &ecdsa.Q, pub.data(), pub.size()) == 0 &&
              mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), data, size, hash) == 0 &&
              mbedtls_ecdsa_read_signature(&ecdsa, hash, 32, signature.data(), signature.size()) == 0;
    mbedtls_ecdsa_free(&ecdsa);
    return ok;
}

// A record as the firmware lays it out, for planting through the backup channel.
inline std::vector<uint8_t> make_record(uint32_t type, uint32_t id, uint32_t flags, const std::vector<uint8_t>& data) {
    VexoHalCryptoKeyHeader h{VEXO_HAL_CRYPTO_KEY_MAGIC, 0xFFFF, uint16_t(data.size()), type, flags, id, 0xFFFFFFFF, 0};
    std::vector<uint8_t> padded(VEXO_HAL_CRYPTO_KEY_DATA_SIZE, 0);
    memcpy(padded.data(), data.data(), data.size());
    uLong crc = crc32(0, reinterpret_cast<const uint8_t*>(&h), 24);
    h.crc32 = uint32_t(crc32(crc, padded.data(), uInt(padded.size())));
    std::vector<uint8_t> out(sizeof(h) + data.size());
    memcpy(out.data(), &h, sizeof(h));
    if(!data.empty()) memcpy(out.data() + sizeof(h), data.data(), data.size());
    return out;
}

} // namespace keys_test
