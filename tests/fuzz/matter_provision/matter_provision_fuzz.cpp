// What matter provision reads from a co-processor: its key area image (walked for the items of
// an earlier identity, and repacked without them for --force) and the remote shell's output
// (the bytes of a certificate request).
//
// The input is first the start of a key area image (the rest erased): the records found must lie
// inside their partition one after another, and the image repacked without any of them must be
// one the restore check accepts, holding exactly the records kept. Then the input is a shell's
// output: the bytes read from it can only come from its hex pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_link/crypto_backup_client.h"
#include "matter_identity.h"

namespace {

using namespace tamber_host::matter;

void check(bool ok) {
    if(!ok) abort();
}

void image(const uint8_t* data, size_t size) {
    std::vector<uint8_t> area(host_link::kKeyAreaSize, 0xFF);
    memcpy(area.data(), data, size < area.size() ? size : area.size());
    const std::vector<KeyRecord> records = key_area_records(area);
    uint32_t next[2] = {0x0000, 0x4000};
    const uint32_t end[2] = {0x4000, 0x5000};
    for(const KeyRecord& r : records) {
        check(r.partition == 0 || r.partition == 1);
        check(r.address >= next[r.partition] && r.address + r.bytes.size() < end[r.partition]);
        check(memcmp(area.data() + r.address, r.bytes.data(), r.bytes.size()) == 0);
        next[r.partition] = r.address + uint32_t(r.bytes.size());
    }
    // Drop every other record, whatever its kind.
    size_t n = 0;
    const std::vector<uint8_t> kept = key_area_without(area, [&](const KeyRecord&) { return n++ % 2 == 1; });
    std::string why;
    check(host_link::key_area_image_check(kept, &why));
    const std::vector<KeyRecord> again = key_area_records(kept);
    check(again.size() == (records.size() + 1) / 2);
    for(size_t i = 0; i < again.size(); i++) check(again[i].bytes == records[2 * i].bytes);
}

void shell_output(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    check(shell_key_data(output).size() <= size / 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size > 32768) return -1;
    image(data, size);
    shell_output(data, size);
    return 0;
}
