// The store behind the nvm3_* calls, over any simulated flash of the default geometry.
// Tests, benchmarks and the fuzz target use it directly to open several stores, cut power
// and re-open; everyone else goes through nvm3.h.
//
// Flash format (all words little-endian):
//   The pages form a ring used as one circular log. A page in use starts with a 20-byte
//   header {magic, sequence, erase count, first record offset | format << 16, CRC-32}; its
//   sequence is one more than the previous page's. Records follow back to back and may run
//   on into the next page; the next page's first record offset skips that continuation, so
//   every page can be parsed on its own (and a page with a damaged header costs only itself).
//   A record is a 12-byte header {key | kind << 20 | marker << 24, size or value, CRC of the
//   two words}; a data record adds its bytes, padding to a word and a CRC-32 of header words
//   and data, written last, so a torn record never validates. A zero word is padding.
//   Kinds: data, counter, deleted, and "wipe" (every page older than the sequence it holds
//   is dead: the commit point of erase-all).
//   The newest record of a key wins. Compaction copies the live records of the oldest page to
//   the head, clears that page's magic (so a torn erase can never bring it back) and erases
//   it. Every page is erased once per turn of the ring, which spreads wear evenly.
// Opening after a power cut: a torn record at the end of the log is finished when it is the
// copy compaction was making (so cuts during compaction cost no space), otherwise cleared
// to padding; pages outside the log are erased; an erase-all with its wipe record is finished.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "nvm3/flash_sim.h"
#include "nvm3/nvm3.h"

namespace nvm3 {

constexpr uint32_t kPageSize = NVM3_DEFAULT_PAGE_SIZE;
constexpr uint32_t kPageCount = NVM3_DEFAULT_FLASH_SIZE / NVM3_DEFAULT_PAGE_SIZE;
constexpr uint32_t kPageHeaderSize = 20;
constexpr uint32_t kPageData = kPageSize - kPageHeaderSize;
constexpr uint32_t kRecordHeaderSize = 12;
constexpr uint32_t kSmallRecordSize = kRecordHeaderSize; // counters and deletions
constexpr uint32_t kMaxRecordSize = kRecordHeaderSize + NVM3_MAX_OBJECT_SIZE + 4;
// Free space kept after every operation: compaction may need a page's worth of records plus
// one that runs on past it; one more record's worth is margin for a torn write that cannot be
// finished on opening and is cleared instead.
constexpr uint32_t kReserve = kPageData + 2 * kMaxRecordSize;
// Live record bytes the store accepts. With at most this much live data, compacting every
// page but the head's always frees room for the next record plus the reserve.
constexpr uint32_t kLiveLimit = kPageCount * kPageData - kPageData - kReserve;

static_assert(kPageData % 4 == 0 && NVM3_MAX_OBJECT_SIZE % 4 == 0);
static_assert(kPageCount >= 4 && kPageCount <= 255, "a page number is kept in one byte");
static_assert(kMaxRecordSize < 0x10000, "a continuation length is kept in 16 bits");
static_assert(kReserve + kMaxRecordSize <= (kPageCount - 1) * kPageData, "a one-page log never needs compaction");
static_assert(kLiveLimit > 4 * kMaxRecordSize);

constexpr uint32_t data_record_size(size_t size) {
    return kRecordHeaderSize + static_cast<uint32_t>((size + 3) & ~size_t{3}) + 4;
}

// What opening found beyond a clean store.
struct OpenReport {
    uint32_t objects = 0;
    uint32_t pages_erased = 0;    // pages outside the log that were not blank (torn erase, garbage)
    uint32_t records_dropped = 0; // unreadable records or objects beyond the index
    uint32_t pages_unreadable = 0; // pages of the log with a damaged header, skipped
    uint32_t bytes_cleared = 0;   // a torn record at the end of the log, cleared to padding
    uint32_t copies_completed = 0; // a compaction copy that a power cut interrupted
    bool wiped = false;           // an interrupted erase-all was completed
    bool anything() const {
        return pages_erased || records_dropped || pages_unreadable || bytes_cleared || copies_completed || wiped;
    }
};

struct Stats {
    uint32_t objects;
    uint32_t live_bytes;
    uint32_t free_bytes; // writable at the head without compaction
    uint32_t log_pages;
    uint64_t compactions;
};

class Store {
public:
    explicit Store(FlashSim* flash);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Scans the flash, finishes or clears whatever a power cut interrupted and builds the index.
    // Fails only when the flash itself refuses an operation (or has the wrong geometry).
    [[nodiscard]] Nvm3Status open(OpenReport* report = nullptr);
    bool is_open() const {
        return opened_;
    }

    Nvm3Status get_object_info(Nvm3ObjectKey key, Nvm3ObjectKind* kind, size_t* size) const;
    Nvm3Status read_data(Nvm3ObjectKey key, void* value, size_t size) const;
    Nvm3Status read_partial_data(Nvm3ObjectKey key, void* value, size_t offset, size_t size) const;
    Nvm3Status write_data(Nvm3ObjectKey key, const void* value, size_t size);
    Nvm3Status read_counter(Nvm3ObjectKey key, uint32_t* value) const;
    Nvm3Status write_counter(Nvm3ObjectKey key, uint32_t value);
    Nvm3Status increment_counter(Nvm3ObjectKey key, uint32_t* value);
    Nvm3Status delete_object(Nvm3ObjectKey key);
    Nvm3Status erase_all();

    Stats get_stats() const;
    // Keys in ascending order; returns how many exist (fills at most `capacity`).
    size_t list_keys(Nvm3ObjectKey* keys, size_t capacity) const;

private:
    struct Entry {
        uint32_t key;
        uint8_t kind; // Nvm3ObjectKind
        uint8_t page;
        uint16_t offset; // of the record in the page's data area
        uint32_t value;  // data: size; counter: value
    };

    struct Header {
        uint32_t word0;
        uint32_t word1;
        uint8_t kind;
        uint32_t key;
        uint32_t size; // whole record
    };

    enum class ItemType { Padding, Record, BadRecord, Garbage, End };
    struct Item {
        ItemType type;
        uint32_t offset; // in the page's data area
        Header header;   // Record and BadRecord
    };

    // Geometry of the log.
    uint32_t log_page(uint32_t index) const {
        return (tail_ + index) % kPageCount;
    }
    uint32_t head_page() const {
        return log_page(pages_ - 1);
    }
    uint32_t free_bytes() const {
        return (kPageData - head_off_) + (kPageCount - pages_) * kPageData;
    }

    // Flash access.
    bool program(uint32_t page, uint32_t offset, const void* data, uint32_t size);
    bool erase(uint32_t page);
    bool retire_and_erase(uint32_t page);
    bool read_log(uint32_t page, uint32_t offset, void* buffer, uint32_t size, uint32_t pages_left) const;
    uint32_t used_end(uint32_t page) const;
    bool clear_to_padding(uint32_t page, uint32_t from, uint32_t* cleared);

    // Parsing.
    bool decode_header(uint32_t page, uint32_t offset, uint32_t pages_left, Header* header) const;
    bool check_data(uint32_t page, uint32_t offset, const Header& header, uint32_t pages_left) const;
    template <typename Visit> void parse_page(uint32_t index, bool verify_data, Visit&& visit) const;
    uint32_t page_first_offset(uint32_t page) const;

    // Index.
    Entry* find(uint32_t key);
    const Entry* find(uint32_t key) const;
    bool upsert(const Entry& entry);
    void remove(uint32_t key);
    static uint32_t entry_record_size(const Entry& entry);

    // Opening, in the order open() takes the steps: what each page is, where the log runs,
    // an erase-all to finish, the index, pages to erase, and where writing goes on.
    struct PageScan {
        bool valid;
        bool blank;
        bool in_log;
        uint32_t sequence;
    };
    using PageScans = std::array<PageScan, kPageCount>;
    struct OpenScan {
        PageScans pages{};
        OpenReport report;
        std::array<uint32_t, kPageCount> wiped{}; // pages an erase-all left, oldest first
        uint32_t wiped_count = 0;
        uint32_t bad_items = 0;          // records of the log that failed their checks
        Item last{ItemType::End, 0, {}}; // the log's last item, and its page
        uint32_t last_page = 0;
        uint32_t head_end = kPageData;   // where the head page's records end
    };
    void scan_pages(OpenScan& scan);
    void find_log(OpenScan& scan);
    void finish_erase_all(OpenScan& scan);
    void build_index(OpenScan& scan);
    bool erase_outside_log(OpenScan& scan);
    Nvm3Status repair_head(OpenScan& scan);

    // Recovery.
    enum class Completion { Done, NotACopy, Failed };
    Completion complete_torn_copy(uint32_t index, uint32_t offset);

    // Writing.
    Nvm3Status check_usable() const;
    Nvm3Status ensure_space(uint32_t size);
    Nvm3Status compact_tail();
    bool open_page(uint32_t first_offset);
    bool append(const void* record, uint32_t size, uint32_t* page, uint32_t* offset);
    Nvm3Status write_record(uint32_t key, Nvm3ObjectKind kind, uint32_t value, const void* data, size_t size);
    bool admits(uint32_t size, uint32_t old_size) const;
    Nvm3Status fail();
    uint32_t pick_first_page() const;

    FlashSim* flash_;
    bool opened_ = false;
    bool failed_ = false;
    std::array<Entry, NVM3_MAX_OBJECTS> index_{};
    uint32_t count_ = 0;
    uint32_t live_bytes_ = 0;
    uint32_t tail_ = 0;     // physical page of the oldest log page
    uint32_t pages_ = 0;    // pages in the log
    uint32_t head_off_ = kPageData; // write position in the head page's data area
    uint32_t next_seq_ = 1;
    uint64_t compactions_ = 0;
    std::array<uint32_t, kPageCount> erase_counts_{};
    std::array<bool, kPageCount> readable_{}; // page header valid: gaps in the log are not parsed
    alignas(4) std::array<uint8_t, kMaxRecordSize> buffer_{};
};

} // namespace nvm3
