// Arbitrary flash images into the store's start-up, then some work on what it opened.
// An input whose first byte is odd is a script instead: it builds a real image with the
// store (with a power cut somewhere), then damages it, so that the fuzzer also reaches the
// deep states a raw image rarely has (valid pages, records across pages, torn writes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nvm3/flash_sim.h"
#include "nvm3/nvm3_store.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const {
        return at_ >= size_;
    }
    uint8_t byte() {
        return at_ < size_ ? data_[at_++] : 0;
    }
    uint16_t u16() {
        return uint16_t(byte() | byte() << 8);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void build_from_script(FlashSim* flash, Input& in) {
    flash_sim_load(flash, nullptr, 0);
    flash_sim_power_on(flash);
    {
        nvm3::Store store(flash);
        if(store.open() != Nvm3StatusOk) abort();
        if(uint16_t cut = in.u16()) flash_sim_cut_power_after(flash, cut, in.u16());
        static uint8_t payload[NVM3_MAX_OBJECT_SIZE];
        for(int op = 0; op < 400 && !in.empty() && flash_sim_has_power(flash); op++) {
            uint8_t kind = in.byte();
            uint32_t key = in.byte() % 24;
            switch(kind % 8) {
            case 0:
            case 1:
            case 2: {
                size_t size = kind & 0x80 ? in.u16() % (NVM3_MAX_OBJECT_SIZE + 1) : in.byte();
                for(size_t i = 0; i < size; i++) payload[i] = uint8_t(key + i);
                (void)store.write_data(key, payload, size);
                break;
            }
            case 3:
                (void)store.delete_object(key);
                break;
            case 4:
                (void)store.write_counter(key, in.u16());
                break;
            case 5:
            case 6:
                (void)store.increment_counter(key, nullptr);
                break;
            default:
                if(in.byte() == 0xEA) (void)store.erase_all();
                break;
            }
        }
    }
    flash_sim_power_on(flash);
    // Damage: a few bytes anywhere.
    std::vector<uint8_t> image(flash_sim_get_data(flash), flash_sim_get_data(flash) + NVM3_DEFAULT_FLASH_SIZE);
    for(int n = in.byte() % 8; n > 0; n--) {
        size_t at = (size_t(in.u16()) << 1 | (in.byte() & 1)) % image.size();
        image[at] ^= in.byte();
    }
    flash_sim_load(flash, image.data(), image.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FlashSim* flash = flash_sim_alloc(NVM3_DEFAULT_FLASH_SIZE, NVM3_DEFAULT_PAGE_SIZE);
    if(size > 0 && (data[0] & 1)) {
        Input in(data + 1, size - 1);
        build_from_script(flash, in);
    } else {
        // Short inputs are tiled so that they still fill pages with something that looks like records.
        std::vector<uint8_t> image(NVM3_DEFAULT_FLASH_SIZE, 0xFF);
        if(size > 0) {
            size_t n = size >= image.size() ? image.size() : (size % 4 ? size : image.size());
            for(size_t i = 0; i < n; i++) image[i] = data[i % size];
        }
        flash_sim_load(flash, image.data(), image.size());
    }

    nvm3::Store store(flash);
    if(store.open() != Nvm3StatusOk) abort(); // the flash has power: opening must succeed
    static Nvm3ObjectKey keys[NVM3_MAX_OBJECTS];
    static uint8_t buf[NVM3_MAX_OBJECT_SIZE];
    size_t count = store.list_keys(keys, NVM3_MAX_OBJECTS);
    for(size_t i = 0; i < count; i++) {
        Nvm3ObjectKind kind{};
        size_t len = 0;
        if(store.get_object_info(keys[i], &kind, &len) != Nvm3StatusOk) abort();
        if(kind == Nvm3ObjectKindData && store.read_data(keys[i], buf, len) != Nvm3StatusOk) abort();
    }
    // Whatever it opened takes writes (or refuses them cleanly) and opens again the same.
    (void)store.write_data(0x12345, buf, 1000);
    (void)store.write_counter(0x87400, 1);
    (void)store.increment_counter(0x87400, nullptr);
    if(count > 0) (void)store.delete_object(keys[0]);
    nvm3::Store again(flash);
    if(again.open() != Nvm3StatusOk) abort();
    if(again.get_stats().objects != store.get_stats().objects) abort();
    return 0;
}
