// The registry of named records: a hash dictionary that only grows.
#include "vexo/core/record.h"

#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/primitives.h"

namespace {

// Bit 0 of each record's event flag marks it created; openers wait on it.
constexpr uint32_t RECORD_CREATED = 1u << 0;

// holders_count counts opens minus closes; nothing here reads it.
struct VexoRecordData {
    VexoEventFlag* flags;
    void* data;
    int32_t holders_count;
};

struct Entry {
    char* name;
    uint32_t hash;
    VexoRecordData record;
    Entry* next;
};

// Chained hash table of bucket_count singly linked buckets and size entries in all, every access
// under mutex.
struct VexoRecord {
    VexoMutex* mutex;
    Entry** buckets;
    size_t bucket_count;
    size_t size;
};

// Set by vexo_record_init; each public call checks it is set.
VexoRecord* registry = nullptr;

// FNV-1a over the name's bytes; the hash picks the bucket as hash % bucket_count and is compared
// before strcmp in find.
uint32_t fnv1a(const char* text) {
    uint32_t h = 0x811C9DC5u;
    for(const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        h ^= *p;
        h *= 0x01000193u;
    }
    return h;
}

// Doubles the bucket array and relinks every entry into hash % new count; entries are moved, not
// copied.
void grow() {
    size_t count = registry->bucket_count * 2;
    auto** buckets = static_cast<Entry**>(calloc(count, sizeof(Entry*)));
    for(size_t i = 0; i < registry->bucket_count; i++) {
        for(Entry* e = registry->buckets[i]; e;) {
            Entry* next = e->next;
            e->next = buckets[e->hash % count];
            buckets[e->hash % count] = e;
            e = next;
        }
    }
    free(registry->buckets);
    registry->buckets = buckets;
    registry->bucket_count = count;
}

Entry* find(const char* name, uint32_t hash) {
    for(Entry* e = registry->buckets[hash % registry->bucket_count]; e; e = e->next) {
        if(e->hash == hash && strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

// Caller holds the registry lock.
VexoRecordData* find_or_add(const char* name) {
    uint32_t hash = fnv1a(name);
    if(Entry* e = find(name, hash)) return &e->record;
    // Grows before the insert once size would pass three quarters of the buckets: with 16 buckets
    // the limit is 12, so the 13th name doubles the table to 32.
    if(registry->size + 1 > registry->bucket_count * 3 / 4) grow();
    auto* e = static_cast<Entry*>(malloc(sizeof(Entry)));
    e->name = strdup(name);
    e->hash = hash;
    // The entry gets its event flag at once, so open can wait on a name before anyone creates it.
    e->record.flags = vexo_event_flag_alloc();
    e->next = registry->buckets[hash % registry->bucket_count];
    registry->buckets[hash % registry->bucket_count] = e;
    registry->size++;
    return &e->record;
}

void check_ready(const char* name) { vexo_check(name && registry); }

bool is_created(const VexoRecordData* record) {
    // Polls bit 0 with timeout 0 and VexoFlagNoClear, so the test leaves the bit set.
    uint32_t bits = vexo_event_flag_wait(record->flags, RECORD_CREATED, VexoFlagWaitAny | VexoFlagNoClear, 0);
    // A failed wait returns a negative status, e.g. VexoStatusErrorResource as 0xFFFFFFFD, which
    // also has bit 0 set; testing the top bit keeps it from reading as created.
    return (bits & 0x80000000u) == 0 && (bits & RECORD_CREATED) != 0;
}

} // namespace

void vexo_record_init(void) {
    registry = static_cast<VexoRecord*>(malloc(sizeof(VexoRecord)));
    registry->mutex = vexo_mutex_alloc(VexoMutexTypeNormal);
    // Starts with 16 buckets.
    registry->bucket_count = 16;
    registry->buckets = static_cast<Entry**>(calloc(registry->bucket_count, sizeof(Entry*)));
}

void vexo_record_create(const char* name, void* data) {
    check_ready(name);
    VexoMutexGuard guard(registry->mutex);
    VexoRecordData* record = find_or_add(name);
    // The created bit, not the data, tells: a record may carry no data ("network").
    vexo_check(!is_created(record));
    record->data = data;
    // Data is stored before the bit is set, so openers woken by it read the new data.
    vexo_event_flag_set(record->flags, RECORD_CREATED);
}

void* vexo_record_open(const char* name) {
    check_ready(name);
    VexoRecordData* record;
    {
        VexoMutexGuard guard(registry->mutex);
        record = find_or_add(name);
        // The hold is counted under the lock, but the wait below runs after the lock is dropped,
        // so a create for the same name can take the lock meanwhile.
        record->holders_count++;
    }
    // Waits forever without clearing, so every opener, early or late, sees the record once
    // created.
    vexo_event_flag_wait(record->flags, RECORD_CREATED, VexoFlagWaitAny | VexoFlagNoClear, VexoWaitForever);
    return record->data;
}

void vexo_record_close(const char* name) {
    check_ready(name);
    VexoMutexGuard guard(registry->mutex);
    Entry* e = find(name, fnv1a(name));
    // Closing a name the registry has never seen stops the system.
    vexo_check(e);
    e->record.holders_count--;
}
