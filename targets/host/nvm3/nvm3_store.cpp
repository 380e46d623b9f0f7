// The log-structured object store. See nvm3_store.h for the flash format.
#include "nvm3/nvm3_store.h"

#include <algorithm>
#include <cstring>

namespace nvm3 {
namespace {

constexpr uint32_t kPageMagic = 0x314D564E; // "NVM1"
constexpr uint32_t kFormat = 1;
constexpr uint32_t kRecordMarker = 0xA6;
constexpr uint32_t kErasedWord = 0xFFFFFFFF;
constexpr uint32_t kMaxSequence = 0x7FFFFFFF; // larger ones only come from damaged images

enum RecordKind : uint8_t {
    RecordKindData = 1,
    RecordKindCounter = 2,
    RecordKindDeleted = 3,
    RecordKindWipe = 4,
};

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for(uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for(int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Running CRC-32 (IEEE); start with crc_begin(), finish with crc_end().
constexpr uint32_t crc_begin() {
    return 0xFFFFFFFFu;
}
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t size) {
    const uint32_t* table = kCrcTable.data();
    for(const uint8_t* end = data + size; data != end; data++) crc = table[(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}
constexpr uint32_t crc_end(uint32_t crc) {
    return crc ^ 0xFFFFFFFFu;
}

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t header_crc(uint32_t word0, uint32_t word1) {
    uint8_t bytes[8];
    store_le32(bytes, word0);
    store_le32(bytes + 4, word1);
    return crc_end(crc_update(crc_begin(), bytes, sizeof(bytes)));
}

// Page header layout.
constexpr uint32_t kPhMagic = 0, kPhSequence = 4, kPhEraseCount = 8, kPhFirstOffset = 12, kPhCrc = 16;
static_assert(kPhCrc + 4 == kPageHeaderSize);

struct PageHeader {
    uint32_t sequence;
    uint32_t erase_count;
    uint32_t first_offset;
};

void encode_page_header(const PageHeader& header, uint8_t* out) {
    store_le32(out + kPhMagic, kPageMagic);
    store_le32(out + kPhSequence, header.sequence);
    store_le32(out + kPhEraseCount, header.erase_count);
    store_le32(out + kPhFirstOffset, header.first_offset | kFormat << 16);
    store_le32(out + kPhCrc, crc_end(crc_update(crc_begin(), out, kPhCrc)));
}

bool decode_page_header(const uint8_t* in, PageHeader* header) {
    if(load_le32(in + kPhMagic) != kPageMagic) return false;
    if(load_le32(in + kPhCrc) != crc_end(crc_update(crc_begin(), in, kPhCrc))) return false;
    uint32_t word3 = load_le32(in + kPhFirstOffset);
    header->sequence = load_le32(in + kPhSequence);
    header->erase_count = load_le32(in + kPhEraseCount);
    header->first_offset = word3 & 0xFFFF;
    return word3 >> 16 == kFormat && header->sequence >= 1 && header->sequence <= kMaxSequence &&
           header->first_offset % 4 == 0 && header->first_offset <= kMaxRecordSize;
}

bool key_valid(Nvm3ObjectKey key) {
    return key <= NVM3_KEY_MAX;
}

bool page_blank(const uint8_t* page) {
    static const std::array<uint8_t, kPageSize> erased = [] {
        std::array<uint8_t, kPageSize> a;
        a.fill(0xFF);
        return a;
    }();
    return memcmp(page, erased.data(), kPageSize) == 0;
}

} // namespace

Store::Store(FlashSim* flash) : flash_(flash) {}

// ---- Flash access -------------------------------------------------------------------------

Nvm3Status Store::fail() {
    // A refused flash operation leaves RAM and flash out of step; only a rescan can tell.
    failed_ = true;
    return Nvm3StatusErrorFlash;
}

bool Store::program(uint32_t page, uint32_t offset, const void* data, uint32_t size) {
    if(flash_sim_write(flash_, size_t(page) * kPageSize + offset, data, size) != FlashSimStatusOk) {
        failed_ = true;
        return false;
    }
    return true;
}

bool Store::erase(uint32_t page) {
    if(flash_sim_erase_page(flash_, page) != FlashSimStatusOk) {
        failed_ = true;
        return false;
    }
    erase_counts_[page]++;
    return true;
}

// Clears the magic first: an erase torn half way must not leave a page that still parses.
bool Store::retire_and_erase(uint32_t page) {
    readable_[page] = false;
    const uint8_t* base = flash_sim_get_data(flash_) + size_t(page) * kPageSize;
    if(load_le32(base) != 0 && load_le32(base) != kErasedWord) {
        static constexpr uint8_t zero[4] = {};
        if(!program(page, kPhMagic, zero, sizeof(zero))) return false;
    }
    return erase(page);
}

// Reads `size` bytes of the log from `offset` in `page`'s data area on, running on into
// the following pages; false when that would leave the `pages_left` pages of the log.
bool Store::read_log(uint32_t page, uint32_t offset, void* buffer, uint32_t size, uint32_t pages_left) const {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint8_t* data = flash_sim_get_data(flash_);
    while(size > 0) {
        if(offset >= kPageData) {
            offset -= kPageData;
            page = (page + 1) % kPageCount;
            if(--pages_left == 0) return false;
            continue;
        }
        uint32_t chunk = std::min(size, kPageData - offset);
        memcpy(out, data + size_t(page) * kPageSize + kPageHeaderSize + offset, chunk);
        out += chunk;
        size -= chunk;
        offset += chunk;
    }
    return true;
}

uint32_t Store::page_first_offset(uint32_t page) const {
    const uint8_t* base = flash_sim_get_data(flash_) + size_t(page) * kPageSize;
    return load_le32(base + kPhFirstOffset) & 0xFFFF;
}

// End of the last word of `page`'s data area that is not erased.
uint32_t Store::used_end(uint32_t page) const {
    const uint8_t* data = flash_sim_get_data(flash_) + size_t(page) * kPageSize + kPageHeaderSize;
    uint32_t used = kPageData;
    while(used > 0 && load_le32(data + used - 4) == kErasedWord) used -= 4;
    return used;
}

// Zeroes `page`'s data area from `from` to its last word in use; zero words parse as padding.
// The first word goes last, so that a power cut while clearing leaves something that still
// fails its checks rather than a record header with different bytes behind it.
bool Store::clear_to_padding(uint32_t page, uint32_t from, uint32_t* cleared) {
    static constexpr uint8_t zeros[kPageData] = {};
    uint32_t used = used_end(page);
    if(from >= used) return true;
    uint32_t first = kPageHeaderSize + from;
    if(used - from > 4 && !program(page, first + 4, zeros, used - from - 4)) return false;
    if(!program(page, first, zeros, 4)) return false;
    *cleared += used - from;
    return true;
}

// ---- Parsing --------------------------------------------------------------------------------

bool Store::decode_header(uint32_t page, uint32_t offset, uint32_t pages_left, Header* header) const {
    uint8_t raw[kRecordHeaderSize];
    if(!read_log(page, offset, raw, sizeof(raw), pages_left)) return false;
    uint32_t word0 = load_le32(raw), word1 = load_le32(raw + 4);
    if(load_le32(raw + 8) != header_crc(word0, word1) || word0 >> 24 != kRecordMarker) return false;
    header->word0 = word0;
    header->word1 = word1;
    header->kind = uint8_t((word0 >> 20) & 0xF);
    header->key = word0 & NVM3_KEY_MAX;
    switch(header->kind) {
    case RecordKindData:
        if(word1 > NVM3_MAX_OBJECT_SIZE) return false;
        header->size = data_record_size(word1);
        return true;
    case RecordKindCounter:
    case RecordKindDeleted:
    case RecordKindWipe:
        header->size = kRecordHeaderSize;
        return true;
    default:
        return false;
    }
}

bool Store::check_data(uint32_t page, uint32_t offset, const Header& header, uint32_t pages_left) const {
    if(header.kind != RecordKindData) return true;
    uint8_t head[8];
    store_le32(head, header.word0);
    store_le32(head + 4, header.word1);
    uint32_t crc = crc_update(crc_begin(), head, sizeof(head));
    uint8_t chunk[256];
    uint32_t at = offset + kRecordHeaderSize;
    for(uint32_t left = header.word1; left > 0;) {
        uint32_t n = std::min<uint32_t>(left, sizeof(chunk));
        if(!read_log(page, at, chunk, n, pages_left)) return false;
        crc = crc_update(crc, chunk, n);
        at += n;
        left -= n;
    }
    uint8_t stored[4];
    if(!read_log(page, offset + header.size - 4, stored, sizeof(stored), pages_left)) return false;
    return load_le32(stored) == crc_end(crc);
}

// Visits the records that start in the log's `index`-th page, in order, then an End item
// (or a Garbage item, after which nothing in the page can be trusted). `visit` returns
// false to stop early. Without `verify_data` a data record is taken as whole on its header
// alone: enough where the index already tells the good records.
template <typename Visit> void Store::parse_page(uint32_t index, bool verify_data, Visit&& visit) const {
    uint32_t page = log_page(index);
    uint32_t pages_left = pages_ - index;
    const uint8_t* data = flash_sim_get_data(flash_) + size_t(page) * kPageSize + kPageHeaderSize;
    uint32_t offset = readable_[page] ? page_first_offset(page) : kPageData;
    while(offset < kPageData) {
        uint32_t word = load_le32(data + offset);
        if(word == kErasedWord) break;
        if(word == 0) {
            if(!visit(Item{ItemType::Padding, offset, {}})) return;
            offset += 4;
            continue;
        }
        Item item{ItemType::Record, offset, {}};
        if(!decode_header(page, offset, pages_left, &item.header)) {
            item.type = ItemType::Garbage;
            visit(item);
            return;
        }
        if(verify_data && !check_data(page, offset, item.header, pages_left)) item.type = ItemType::BadRecord;
        if(!visit(item)) return;
        offset += item.header.size;
    }
    visit(Item{ItemType::End, offset, {}});
}

// ---- Index ----------------------------------------------------------------------------------

Store::Entry* Store::find(uint32_t key) {
    auto end = index_.begin() + count_;
    auto it = std::lower_bound(index_.begin(), end, key, [](const Entry& e, uint32_t k) { return e.key < k; });
    return (it != end && it->key == key) ? &*it : nullptr;
}

const Store::Entry* Store::find(uint32_t key) const {
    return const_cast<Store*>(this)->find(key);
}

bool Store::upsert(const Entry& entry) {
    auto end = index_.begin() + count_;
    auto it = std::lower_bound(index_.begin(), end, entry.key, [](const Entry& e, uint32_t k) { return e.key < k; });
    if(it != end && it->key == entry.key) {
        live_bytes_ -= entry_record_size(*it);
        *it = entry;
    } else {
        if(count_ == index_.size()) return false;
        std::move_backward(it, end, end + 1);
        *it = entry;
        count_++;
    }
    live_bytes_ += entry_record_size(entry);
    return true;
}

void Store::remove(uint32_t key) {
    Entry* e = find(key);
    if(!e) return;
    live_bytes_ -= entry_record_size(*e);
    std::move(e + 1, index_.begin() + count_, e);
    count_--;
}

uint32_t Store::entry_record_size(const Entry& entry) {
    return entry.kind == Nvm3ObjectKindData ? data_record_size(entry.value) : kSmallRecordSize;
}

// ---- Opening --------------------------------------------------------------------------------

uint32_t Store::pick_first_page() const {
    return uint32_t(std::min_element(erase_counts_.begin(), erase_counts_.end()) - erase_counts_.begin());
}

Nvm3Status Store::open(OpenReport* out) {
    opened_ = false;
    failed_ = false;
    count_ = 0;
    live_bytes_ = 0;
    pages_ = 0;
    tail_ = 0;
    head_off_ = kPageData;
    if(flash_sim_get_size(flash_) != size_t(kPageCount) * kPageSize || flash_sim_get_page_size(flash_) != kPageSize) {
        return Nvm3StatusErrorParameter;
    }
    OpenScan scan;
    scan_pages(scan);
    find_log(scan);
    finish_erase_all(scan);
    build_index(scan);
    if(!erase_outside_log(scan)) return Nvm3StatusErrorFlash;
    if(Nvm3Status status = repair_head(scan); status != Nvm3StatusOk) return status;
    scan.report.records_dropped += scan.bad_items;
    scan.report.objects = count_;
    if(out) *out = scan.report;
    opened_ = true;
    return Nvm3StatusOk;
}

// Pages: which carry a valid header, which are blank, and how worn each is.
void Store::scan_pages(OpenScan& scan) {
    const uint8_t* flash = flash_sim_get_data(flash_);
    uint32_t known_wear = 0;
    for(uint32_t p = 0; p < kPageCount; p++) {
        const uint8_t* base = flash + size_t(p) * kPageSize;
        PageHeader header{};
        PageScan& page = scan.pages[p];
        page.valid = decode_page_header(base, &header);
        page.blank = page_blank(base);
        page.sequence = header.sequence;
        erase_counts_[p] = page.valid ? header.erase_count : 0;
        if(page.valid) known_wear = std::max(known_wear, header.erase_count);
    }
    // The count of a page erased since it was last opened is gone; assume the most worn.
    for(uint32_t p = 0; p < kPageCount; p++) {
        if(!scan.pages[p].valid) erase_counts_[p] = known_wear;
    }
}

// The log: the newest page and the run of pages in use behind it, back to the first blank
// page or page of another turn of the ring. A page in the run whose header is damaged is
// kept as a gap, so that damage costs that page alone; gaps at the old end are pages whose
// retirement a power cut interrupted.
void Store::find_log(OpenScan& scan) {
    const PageScans& pages = scan.pages;
    int head = -1;
    for(uint32_t p = 0; p < kPageCount; p++) {
        if(pages[p].valid && (head < 0 || pages[p].sequence > pages[head].sequence)) head = int(p);
    }
    next_seq_ = 1;
    if(head >= 0) {
        uint32_t first = uint32_t(head);
        pages_ = 1;
        while(pages_ < kPageCount) {
            uint32_t prev = (first + kPageCount - 1) % kPageCount;
            if(pages[prev].blank || (pages[prev].valid && pages[prev].sequence != pages[head].sequence - pages_)) break;
            first = prev;
            pages_++;
        }
        while(!pages[first].valid) {
            first = (first + 1) % kPageCount;
            pages_--;
        }
        tail_ = first;
        next_seq_ = pages[head].sequence + 1;
    }
    for(uint32_t p = 0; p < kPageCount; p++) readable_[p] = pages[p].valid;
}

// An erase-all that wrote its wipe record is finished, whatever it had erased: the pages
// older than the record leave the log.
void Store::finish_erase_all(OpenScan& scan) {
    uint32_t log_start = 0;
    for(uint32_t i = 0; i < pages_; i++) {
        parse_page(i, false, [&](const Item& item) {
            if(item.type == ItemType::Record && item.header.kind == RecordKindWipe) {
                log_start = std::max(log_start, item.header.word1);
            }
            return true;
        });
    }
    PageScans& pages = scan.pages;
    while(pages_ > 0 && (!pages[tail_].valid || pages[tail_].sequence < log_start)) {
        if(log_start > 0) scan.wiped[scan.wiped_count++] = tail_;
        tail_ = (tail_ + 1) % kPageCount;
        pages_--;
        scan.report.wiped = true;
    }
    for(uint32_t i = 0; i < pages_; i++) {
        pages[log_page(i)].in_log = true;
        if(!pages[log_page(i)].valid) scan.report.pages_unreadable++;
    }
}

// The index, oldest record first so that the newest of each key stays. The last item of
// the log tells whether the last write was torn.
void Store::build_index(OpenScan& scan) {
    for(uint32_t i = 0; i < pages_; i++) {
        uint32_t page = log_page(i);
        parse_page(i, true, [&](const Item& item) {
            switch(item.type) {
            case ItemType::Record:
                if(item.header.kind == RecordKindDeleted) {
                    remove(item.header.key);
                } else if(item.header.kind != RecordKindWipe) {
                    bool data = item.header.kind == RecordKindData;
                    Entry entry{item.header.key, uint8_t(data ? Nvm3ObjectKindData : Nvm3ObjectKindCounter),
                                uint8_t(page), uint16_t(item.offset), item.header.word1};
                    if(!upsert(entry)) scan.report.records_dropped++;
                }
                break;
            case ItemType::BadRecord:
            case ItemType::Garbage:
                scan.bad_items++;
                break;
            case ItemType::End:
                if(i + 1 == pages_) scan.head_end = item.offset;
                return true;
            case ItemType::Padding:
                return true;
            }
            scan.last = item;
            scan.last_page = page;
            return true;
        });
    }
}

// Pages outside the log hold nothing live; new pages must be blank before they are opened.
// Those an erase-all left go oldest first: until the last, its wipe record is still there.
bool Store::erase_outside_log(OpenScan& scan) {
    PageScans& pages = scan.pages;
    for(uint32_t i = 0; i < scan.wiped_count; i++) pages[scan.wiped[i]].in_log = true;
    for(uint32_t p = 0; p < kPageCount; p++) {
        if(pages[p].in_log || pages[p].blank) continue;
        if(!retire_and_erase(p)) return false;
        scan.report.pages_erased++;
    }
    for(uint32_t i = 0; i < scan.wiped_count; i++) {
        if(!retire_and_erase(scan.wiped[i])) return false;
        pages[scan.wiped[i]].in_log = false;
        scan.report.pages_erased++;
    }
    return true;
}

// Where writing goes on. A torn write is the log's last item failing its checks. When it is
// the beginning of the copy that compaction was making, the copy is finished, so that a power
// cut during compaction costs no space; anything else torn becomes padding, as does anything
// not blank behind the head page's records.
Nvm3Status Store::repair_head(OpenScan& scan) {
    if(pages_ == 0) {
        tail_ = pick_first_page();
        head_off_ = kPageData;
        return Nvm3StatusOk;
    }
    uint32_t head = head_page();
    const Item& last = scan.last;
    if(last.type == ItemType::BadRecord || last.type == ItemType::Garbage) {
        scan.bad_items--;
        switch(complete_torn_copy((scan.last_page + kPageCount - tail_) % kPageCount, last.offset)) {
        case Completion::Done:
            scan.report.copies_completed++;
            head = head_page();
            scan.head_end = head_off_;
            break;
        case Completion::Failed:
            return fail();
        case Completion::NotACopy:
            if(scan.last_page == head) {
                scan.head_end = last.offset;
            } else if(!clear_to_padding(scan.last_page, last.offset, &scan.report.bytes_cleared)) {
                return fail();
            }
            break;
        }
    }
    scan.head_end = std::min(scan.head_end, kPageData);
    if(!clear_to_padding(head, scan.head_end, &scan.report.bytes_cleared)) return fail();
    head_off_ = std::max(scan.head_end, used_end(head));
    return Nvm3StatusOk;
}

// The torn record at `offset` of the log's `index`-th page is finished as a copy of the
// record compaction moves next, if what is on flash can be the beginning of that copy.
Store::Completion Store::complete_torn_copy(uint32_t index, uint32_t offset) {
    if(pages_ < 2 || index == 0) return Completion::NotACopy;
    const uint32_t tail = tail_;
    Item next{ItemType::End, 0, {}};
    parse_page(0, false, [&](const Item& item) {
        if(item.type != ItemType::Record) return true;
        const Entry* e = find(item.header.key);
        if(!e || e->page != tail || e->offset != item.offset) return true;
        next = item;
        return false;
    });
    if(next.type != ItemType::Record) return Completion::NotACopy;
    const uint32_t size = next.header.size;
    if(!read_log(tail, next.offset, buffer_.data(), size, pages_)) return Completion::NotACopy;
    // No bit may be cleared that the copy keeps set, and a page opened on the way must have
    // been opened for exactly the copy's continuation. Pages past the log are blank.
    const uint8_t* flash = flash_sim_get_data(flash_);
    uint32_t page_index = index;
    uint32_t at = offset;
    for(uint32_t i = 0; i < size;) {
        if(at == kPageData) {
            if(++page_index >= pages_) break;
            uint32_t page = log_page(page_index);
            if(!readable_[page] || page_first_offset(page) != size - i) return Completion::NotACopy;
            at = 0;
        }
        uint32_t chunk = std::min(size - i, kPageData - at);
        const uint8_t* stored = flash + size_t(log_page(page_index)) * kPageSize + kPageHeaderSize + at;
        for(uint32_t b = 0; b < chunk; b++) {
            if((stored[b] & buffer_[i + b]) != buffer_[i + b]) return Completion::NotACopy;
        }
        i += chunk;
        at += chunk;
    }
    // Programming the same words again completes them. Pages the torn copy had opened leave
    // the log, newest first so that the log stays one unbroken run, and are opened afresh as
    // the copy reaches them.
    if((kPageData - offset) + (kPageCount - index - 1) * kPageData < size) return Completion::NotACopy;
    for(uint32_t drop = pages_ - 1; drop > index; drop--) {
        uint32_t page = log_page(drop);
        static constexpr uint8_t zero[4] = {};
        if(!program(page, kPhMagic, zero, sizeof(zero))) return Completion::Failed;
        readable_[page] = false;
    }
    next_seq_ = load_le32(flash + size_t(log_page(index)) * kPageSize + kPhSequence) + 1;
    pages_ = index + 1;
    head_off_ = offset;
    uint32_t page = 0, new_offset = 0;
    if(!append(buffer_.data(), size, &page, &new_offset)) return Completion::Failed;
    Entry* e = find(next.header.key);
    e->page = uint8_t(page);
    e->offset = uint16_t(new_offset);
    return Completion::Done;
}

// ---- Writing --------------------------------------------------------------------------------

Nvm3Status Store::check_usable() const {
    if(!opened_) return Nvm3StatusErrorNotOpened;
    if(failed_) return Nvm3StatusErrorFlash;
    return Nvm3StatusOk;
}

bool Store::open_page(uint32_t first_offset) {
    if(pages_ >= kPageCount) return false;
    uint32_t page = log_page(pages_);
    const uint8_t* base = flash_sim_get_data(flash_) + size_t(page) * kPageSize;
    if(!page_blank(base)) {
        if(!retire_and_erase(page)) return false;
    }
    uint8_t header[kPageHeaderSize];
    encode_page_header(PageHeader{next_seq_, erase_counts_[page], first_offset}, header);
    if(!program(page, 0, header, sizeof(header))) return false;
    readable_[page] = true;
    next_seq_++;
    pages_++;
    head_off_ = 0;
    return true;
}

// Appends one record at the head, opening pages as it runs over. The caller has made room.
bool Store::append(const void* record, uint32_t size, uint32_t* page, uint32_t* offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(record);
    for(uint32_t written = 0; written < size;) {
        if(head_off_ == kPageData && !open_page(written == 0 ? 0 : size - written)) return false;
        if(written == 0) {
            *page = head_page();
            *offset = head_off_;
        }
        uint32_t chunk = std::min(size - written, kPageData - head_off_);
        if(!program(head_page(), kPageHeaderSize + head_off_, bytes + written, chunk)) return false;
        head_off_ += chunk;
        written += chunk;
    }
    return true;
}

Nvm3Status Store::compact_tail() {
    if(pages_ < 2) return Nvm3StatusErrorStorageFull;
    uint32_t page = tail_;
    auto live = [&](const Item& item) {
        if(item.type != ItemType::Record) return false;
        const Entry* e = find(item.header.key);
        return e && e->page == page && e->offset == item.offset;
    };
    uint32_t needed = 0;
    parse_page(0, false, [&](const Item& item) {
        if(live(item)) needed += item.header.size;
        return true;
    });
    if(free_bytes() < needed) return Nvm3StatusErrorStorageFull;

    bool ok = true;
    parse_page(0, false, [&](const Item& item) {
        if(!live(item)) return true;
        uint32_t new_page = 0, new_offset = 0;
        if(!read_log(page, item.offset, buffer_.data(), item.header.size, pages_) ||
           !append(buffer_.data(), item.header.size, &new_page, &new_offset)) {
            ok = false;
            return false;
        }
        Entry* e = find(item.header.key);
        e->page = uint8_t(new_page);
        e->offset = uint16_t(new_offset);
        return true;
    });
    if(!ok) return failed_ ? Nvm3StatusErrorFlash : Nvm3StatusErrorStorageFull;
    // Nothing live may stay behind in a page about to be erased.
    for(uint32_t i = 0; i < count_; i++) {
        if(index_[i].page == page) return Nvm3StatusErrorStorageFull;
    }
    if(!retire_and_erase(page)) return Nvm3StatusErrorFlash;
    tail_ = (tail_ + 1) % kPageCount;
    pages_--;
    compactions_++;
    return Nvm3StatusOk;
}

Nvm3Status Store::ensure_space(uint32_t size) {
    uint32_t needed = size + kReserve;
    for(uint32_t steps = 0; free_bytes() < needed; steps++) {
        // Compacting every page but the head's once is enough for any admitted write.
        if(steps >= kPageCount) return Nvm3StatusErrorStorageFull;
        Nvm3Status status = compact_tail();
        if(status != Nvm3StatusOk) return status;
    }
    return Nvm3StatusOk;
}

// Growth must leave live data within the limit, with room for one more small record so that
// counter updates and deletions always fit.
bool Store::admits(uint32_t size, uint32_t old_size) const {
    if(size <= kSmallRecordSize && old_size >= size) return true;
    uint32_t after = live_bytes_ - old_size + size;
    return live_bytes_ + size <= kLiveLimit && after <= kLiveLimit - kSmallRecordSize;
}

Nvm3Status Store::write_record(uint32_t key, Nvm3ObjectKind kind, uint32_t value, const void* data, size_t size) {
    const Entry* existing = find(key);
    uint32_t old_size = existing ? entry_record_size(*existing) : 0;
    uint8_t record_kind = kind == Nvm3ObjectKindData      ? RecordKindData
                          : kind == Nvm3ObjectKindCounter ? RecordKindCounter
                                                          : RecordKindDeleted;
    uint32_t record_size = record_kind == RecordKindData ? data_record_size(size) : kSmallRecordSize;
    if(record_kind != RecordKindDeleted) {
        if(!existing && count_ == index_.size()) return Nvm3StatusErrorTooManyObjects;
        if(!admits(record_size, old_size)) return Nvm3StatusErrorStorageFull;
    }
    Nvm3Status status = ensure_space(record_size);
    if(status != Nvm3StatusOk) return status;

    // Built only now: compaction used the buffer.
    uint32_t word0 = key | uint32_t(record_kind) << 20 | kRecordMarker << 24;
    uint32_t word1 = record_kind == RecordKindData ? uint32_t(size) : value;
    uint8_t* record = buffer_.data();
    store_le32(record, word0);
    store_le32(record + 4, word1);
    store_le32(record + 8, header_crc(word0, word1));
    if(record_kind == RecordKindData) {
        if(size > 0) memcpy(record + kRecordHeaderSize, data, size);
        uint32_t crc_at = record_size - 4;
        memset(record + kRecordHeaderSize + size, 0xFF, crc_at - kRecordHeaderSize - size);
        uint32_t crc = crc_update(crc_begin(), record, 8);
        crc = crc_update(crc, record + kRecordHeaderSize, size);
        store_le32(record + crc_at, crc_end(crc));
    }
    uint32_t page = 0, offset = 0;
    if(!append(record, record_size, &page, &offset)) return fail();

    if(record_kind == RecordKindDeleted) {
        remove(key);
    } else {
        upsert(Entry{key, uint8_t(kind), uint8_t(page), uint16_t(offset), word1});
    }
    return Nvm3StatusOk;
}

// ---- Operations -----------------------------------------------------------------------------

Nvm3Status Store::get_object_info(Nvm3ObjectKey key, Nvm3ObjectKind* kind, size_t* size) const {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    const Entry* e = find(key);
    if(!e) return Nvm3StatusErrorKeyNotFound;
    if(kind) *kind = Nvm3ObjectKind(e->kind);
    if(size) *size = e->kind == Nvm3ObjectKindData ? e->value : sizeof(uint32_t);
    return Nvm3StatusOk;
}

Nvm3Status Store::read_data(Nvm3ObjectKey key, void* value, size_t size) const {
    return read_partial_data(key, value, 0, size);
}

Nvm3Status Store::read_partial_data(Nvm3ObjectKey key, void* value, size_t offset, size_t size) const {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    if(!value && size > 0) return Nvm3StatusErrorParameter;
    const Entry* e = find(key);
    if(!e) return Nvm3StatusErrorKeyNotFound;
    if(e->kind != Nvm3ObjectKindData) return Nvm3StatusErrorObjectKind;
    if(offset > e->value || size > e->value - offset) return Nvm3StatusErrorOutOfRange;
    if(size == 0) return Nvm3StatusOk;
    if(!read_log(e->page, uint32_t(e->offset + kRecordHeaderSize + offset), value, uint32_t(size), kPageCount)) {
        return Nvm3StatusErrorFlash;
    }
    return Nvm3StatusOk;
}

Nvm3Status Store::write_data(Nvm3ObjectKey key, const void* value, size_t size) {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    if(size > NVM3_MAX_OBJECT_SIZE) return Nvm3StatusErrorObjectTooLarge;
    if(!value && size > 0) return Nvm3StatusErrorParameter;
    return write_record(key, Nvm3ObjectKindData, 0, value, size);
}

Nvm3Status Store::read_counter(Nvm3ObjectKey key, uint32_t* value) const {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    if(!value) return Nvm3StatusErrorParameter;
    const Entry* e = find(key);
    if(!e) return Nvm3StatusErrorKeyNotFound;
    if(e->kind != Nvm3ObjectKindCounter) return Nvm3StatusErrorObjectKind;
    *value = e->value;
    return Nvm3StatusOk;
}

Nvm3Status Store::write_counter(Nvm3ObjectKey key, uint32_t value) {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    return write_record(key, Nvm3ObjectKindCounter, value, nullptr, 0);
}

Nvm3Status Store::increment_counter(Nvm3ObjectKey key, uint32_t* value) {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    const Entry* e = find(key);
    if(!e) return Nvm3StatusErrorKeyNotFound;
    if(e->kind != Nvm3ObjectKindCounter) return Nvm3StatusErrorObjectKind;
    if(e->value == UINT32_MAX) return Nvm3StatusErrorCounterOverflow;
    uint32_t next = e->value + 1;
    Nvm3Status status = write_record(key, Nvm3ObjectKindCounter, next, nullptr, 0);
    if(status == Nvm3StatusOk && value) *value = next;
    return status;
}

Nvm3Status Store::delete_object(Nvm3ObjectKey key) {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(!key_valid(key)) return Nvm3StatusErrorKeyInvalid;
    if(!find(key)) return Nvm3StatusOk; // already absent: nothing to write
    return write_record(key, Nvm3ObjectKind(0), 0, nullptr, 0);
}

Nvm3Status Store::erase_all() {
    if(Nvm3Status s = check_usable(); s != Nvm3StatusOk) return s;
    if(pages_ > 0) {
        // The wipe record is the commit point: once it is on flash every page of the log is
        // dead, so pages erased one by one never show a partial store.
        uint32_t head_sequence = next_seq_ - 1;
        if(free_bytes() >= kSmallRecordSize) {
            uint32_t word0 = uint32_t(RecordKindWipe) << 20 | kRecordMarker << 24;
            uint32_t word1 = head_sequence + 1;
            uint8_t record[kSmallRecordSize];
            store_le32(record, word0);
            store_le32(record + 4, word1);
            store_le32(record + 8, header_crc(word0, word1));
            uint32_t page = 0, offset = 0;
            if(!append(record, sizeof(record), &page, &offset)) return fail();
        }
        // Oldest first, the page holding the wipe record last.
        for(uint32_t i = 0; i < pages_; i++) {
            if(!retire_and_erase(log_page(i))) return fail();
        }
    }
    count_ = 0;
    live_bytes_ = 0;
    pages_ = 0;
    tail_ = pick_first_page();
    head_off_ = kPageData;
    return Nvm3StatusOk;
}

Stats Store::get_stats() const {
    return Stats{count_, live_bytes_, free_bytes(), pages_, compactions_};
}

size_t Store::list_keys(Nvm3ObjectKey* keys, size_t capacity) const {
    for(size_t i = 0; i < count_ && i < capacity; i++) keys[i] = index_[i].key;
    return count_;
}

} // namespace nvm3
