// What the identity providers decode: a DER ECDSA signature from the key storage's engine, and
// user labels from the stack's persistent storage (which a power cut or an older firmware may
// have left in any state).
//
// The whole input is first a DER signature: what the converter accepts must be the r and s that
// Mbed TLS reads from it. Then it is a storage: octet 0 says how many bytes of the count follow
// (0 to 7), then records of a length octet and that many bytes are the stored labels 0, 1, 2 ...
// The iterator must list at most the count, at most one label per stored entry, names and
// values of at most 16 bytes, stop for good, and every listed label must store and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>

#include "DeviceInfoProviderImpl.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "memory_storage.h"
#include "testing/firmware_fuzz.h"
#include "testing/harness.h"

namespace {

using namespace chip;

void check(bool ok, const char* what) {
    if(!ok) firmware_fuzz::finding(what, "");
}

void signature(const uint8_t* data, size_t size) {
    std::vector<uint8_t> der(data, data + size); // exactly sized: a read past the end is caught
    uint8_t raw[64];
    MutableByteSpan out(raw);
    if(Crypto::EcdsaAsn1SignatureToRaw(32, ByteSpan(der.data(), der.size()), out) != CHIP_NO_ERROR) {
        check(out.size() == sizeof(raw), "a refused signature changed the span");
        return;
    }
    check(out.size() == 64, "an accepted signature is not 64 bytes");
    unsigned char* p = der.data();
    const unsigned char* end = p + der.size();
    size_t length = 0;
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    uint8_t expected[64];
    const bool read = mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0 &&
                      mbedtls_asn1_get_mpi(&p, end, &r) == 0 && mbedtls_asn1_get_mpi(&p, end, &s) == 0 &&
                      mbedtls_mpi_write_binary(&r, expected, 32) == 0 &&
                      mbedtls_mpi_write_binary(&s, expected + 32, 32) == 0;
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    check(read, "a signature Mbed TLS cannot read was accepted");
    check(memcmp(raw, expected, sizeof(raw)) == 0, "r or s differ from Mbed TLS's reading");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs list(DeviceLayer::DeviceInfoProvider& provider, size_t* count) {
    Pairs pairs;
    auto* it = provider.IterateUserLabel(5);
    check(it != nullptr, "no iterator");
    *count = it->Count();
    DeviceLayer::DeviceInfoProvider::UserLabelType label;
    while(it->Next(label)) {
        check(label.label.size() <= 16 && label.value.size() <= 16, "a label longer than 16 bytes");
        pairs.emplace_back(std::string(label.label.data(), label.label.size()),
                           std::string(label.value.data(), label.value.size()));
        check(pairs.size() <= *count, "more labels than the count");
    }
    check(!it->Next(label), "the list went on after its end");
    it->Release();
    return pairs;
}

void labels(const uint8_t* data, size_t size) {
    if(size == 0) return;
    providers_test::MemoryStorage storage;
    size_t at = 1;
    const size_t count_size = data[0] & 7;
    if(size - at >= count_size) {
        storage.values["g/userlbl/5"] = std::vector<uint8_t>(data + at, data + at + count_size);
        at += count_size;
    }
    size_t entries = 0;
    while(at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        storage.values["g/userlbl/5/" + std::to_string(entries++)] = std::vector<uint8_t>(data + at, data + at + take);
        at += take;
    }
    tamber_test_run([&] {
        DeviceLayer::DeviceInfoProviderImpl provider;
        provider.SetStorageDelegate(&storage);
        size_t count = 0;
        const Pairs pairs = list(provider, &count);
        check(pairs.size() <= entries, "a label that was not stored");
        std::vector<DeviceLayer::DeviceInfoProvider::UserLabelType> again;
        for(const auto& [name, value] : pairs) again.push_back({CharSpan(name.data(), name.size()), CharSpan(value.data(), value.size())});
        check(provider.SetUserLabelList(5, Span<const DeviceLayer::DeviceInfoProvider::UserLabelType>(again.data(), again.size())) ==
                  CHIP_NO_ERROR,
              "a listed label could not be stored");
        size_t stored = 0;
        check(list(provider, &stored) == pairs && stored == pairs.size(), "labels did not read back");
    });
}

void run(const uint8_t* data, size_t size) {
    signature(data, size);
    labels(data, size);
}

} // namespace

FIRMWARE_FUZZ_TARGET("matter_providers_fuzz", 4096, run)
