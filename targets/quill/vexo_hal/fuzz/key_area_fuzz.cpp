// Key area images into the key storage and the host's restore check, which must agree on
// them. An input whose first byte is even is an image (the rest, erased past its end); an odd
// one is a script: keys written by the storage with a power cut somewhere, so that the fuzzer
// reaches the torn states a raw image rarely has.
//
// Findings: any stop or sanitizer report; the storage's iteration and the shared walk
// disagreeing on the records; an image the check accepts (or one the storage itself wrote
// through a power cut) on which a key that fits cannot be written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_link/crypto_backup_client.h"
#include "nwp/flash_area.h"
#include "testing/harness.h"
#include "vexo_hal/crypto.h"
#include "vexo_hal/crypto_scan.h"
#include "vexo_hal/nwp_keys.h"

namespace {

constexpr uint32_t AREA = VEXO_HAL_NWP_KEY_AREA_SIZE;
constexpr VexoHalCryptoPartition PARTITIONS[] = {VexoHalCryptoPartitionMain, VexoHalCryptoPartitionUser};

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    const uint8_t* rest(size_t* n) {
        *n = at_ < size_ ? size_ - at_ : 0;
        return data_ + at_;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] void finding(const std::string& what) {
    fprintf(stderr, "key_area_fuzz: %s\n", what.c_str());
    abort();
}

std::vector<uint8_t> area() {
    const uint8_t* d = flash_sim_get_data(nwp_flash_area_get_flash());
    return {d, d + AREA};
}

VexoHalCryptoStatus store(VexoHalCryptoPartition partition, uint32_t type, uint32_t id, size_t size, uint32_t flags) {
    VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
    key->header.type = type;
    key->header.id = id;
    key->header.flags = flags;
    key->header.size = uint16_t(size);
    for(size_t i = 0; i < size; i++) key->data[i] = uint8_t(id + i);
    VexoHalCryptoStatus status = vexo_hal_crypto_storage_write(key);
    vexo_hal_crypto_storage_free(key);
    return status;
}

// Keys written as a factory station would, one flash operation of them torn.
void build_from_script(Input& in) {
    FlashSim* flash = nwp_flash_area_get_flash();
    if(uint8_t cut = in.byte()) flash_sim_cut_power_after(flash, cut % 64, in.u16());
    for(int n = 0; n < 40 && !in.empty() && flash_sim_has_power(flash); n++) {
        const uint8_t kind = in.byte();
        const size_t size = kind & 0x80 ? in.u16() % (VEXO_HAL_CRYPTO_KEY_DATA_SIZE + 1) : in.byte() % 64;
        (void)store(PARTITIONS[kind & 1], (kind >> 1) % 16, in.byte(), size, (kind >> 5) & 1);
    }
    flash_sim_power_on(flash);
}

// A partition by the shared walk: its whole records, and where a new one would go (unless
// damage or a record running past the partition ends the walk).
struct Walked {
    std::vector<uint32_t> records;
    bool writable = true;
    uint32_t end_of_records = 0;
};

Walked walk(const std::vector<uint8_t>& image, VexoHalCryptoPartition partition) {
    Walked w;
    const uint32_t start = vexo_hal_crypto_partition_start(partition);
    const uint32_t end = start + vexo_hal_crypto_partition_size(partition);
    uint32_t pos = start;
    while(vexo_hal_crypto_scan_has_room(pos, end)) {
        VexoHalCryptoKeyHeader h;
        memcpy(&h, image.data() + pos, sizeof(h));
        const VexoHalCryptoScanStep step = vexo_hal_crypto_scan_step(h, pos, end);
        if(step.slot == VexoHalCryptoSlotErased) break;
        if(step.slot == VexoHalCryptoSlotOverrun || step.slot == VexoHalCryptoSlotDamaged) {
            w.writable = false;
            break;
        }
        if(step.slot == VexoHalCryptoSlotRecord) w.records.push_back(pos);
        if(step.next <= pos) finding("the walk does not advance");
        pos = step.next;
    }
    w.end_of_records = pos;
    return w;
}

void check(bool written_by_the_storage) {
    const std::vector<uint8_t> image = area();
    std::string why;
    const bool accepted = host_link::key_area_image_check(image, &why);
    if(written_by_the_storage && !accepted) finding("the check refuses what the storage wrote: " + why);

    for(VexoHalCryptoPartition partition : PARTITIONS) {
        // Iteration finds exactly the records the walk finds.
        std::vector<uint32_t> found;
        VexoHalCryptoKey* it = vexo_hal_crypto_storage_alloc(partition);
        while(found.size() < 1000 && vexo_hal_crypto_storage_get_next_key(it) == VexoHalCryptoStatusOk) {
            found.push_back(it->address);
        }
        vexo_hal_crypto_storage_free(it);
        const Walked walked = walk(image, partition);
        if(found != walked.records) finding("iteration and walk disagree");

        // Where the check accepts, a key that fits is taken, where the walk says records end.
        const uint32_t end = vexo_hal_crypto_partition_start(partition) + vexo_hal_crypto_partition_size(partition);
        bool taken = false; // the probe key is already there
        for(uint32_t at : found) {
            VexoHalCryptoKeyHeader h;
            memcpy(&h, image.data() + at, sizeof(h));
            taken = taken || (h.type == 15 && h.id == 0xFEEDF00D);
        }
        if(accepted && !taken && walked.writable && walked.end_of_records + 28 + 4 < end) {
            const VexoHalCryptoStatus status = store(partition, 15, 0xFEEDF00D, 4, 0);
            if(status != VexoHalCryptoStatusOk) finding("an accepted area refuses a key: " + std::to_string(status));
            VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(partition);
            if(vexo_hal_crypto_storage_read(key, 15, 0xFEEDF00D) != VexoHalCryptoStatusOk) finding("the key is lost");
            if(key->address != walked.end_of_records) finding("the key is not where the walk said the records end");
            vexo_hal_crypto_storage_free(key);
        }
    }
}

void run(const uint8_t* data, size_t size) {
    nwp_flash_area_close();
    Input in(data, size);
    const bool script = in.byte() & 1;
    if(script) {
        build_from_script(in);
    } else {
        size_t n = 0;
        const uint8_t* bytes = in.rest(&n);
        flash_sim_load(nwp_flash_area_get_flash(), bytes, n < AREA ? n : AREA);
    }
    check(script);
    nwp_flash_area_close();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tamber_test_set_deadlock_report([](const char* message) { finding(message); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tamber_test_run([&] { run(data, size); });
    return 0;
}
