// The flash object store: data and counter objects under 20-bit keys, kept in a
// log-structured area of flash that survives a power cut at any point.
//
// Every operation is atomic: after a power cut an object holds either its old or its new
// content. The store calls nvm3_lockBegin() and nvm3_lockEnd() around each operation;
// the user of the store provides them to serialise callers (the defaults do nothing).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t Nvm3ObjectKey;

typedef enum : int32_t {
    Nvm3StatusOk = 0,
    Nvm3StatusErrorParameter = 1,       // null pointer where data is needed
    Nvm3StatusErrorKeyInvalid = 2,      // key above NVM3_KEY_MAX
    Nvm3StatusErrorKeyNotFound = 3,
    Nvm3StatusErrorObjectKind = 4,      // a data operation on a counter or the reverse
    Nvm3StatusErrorObjectTooLarge = 5,  // above NVM3_MAX_OBJECT_SIZE
    Nvm3StatusErrorOutOfRange = 6,      // a read past the end of the object
    Nvm3StatusErrorStorageFull = 7,     // not enough free flash, even after compaction
    Nvm3StatusErrorTooManyObjects = 8,  // the index has no room for another key
    Nvm3StatusErrorCounterOverflow = 9, // counters never wrap back to 0
    Nvm3StatusErrorNotOpened = 10,
    Nvm3StatusErrorFlash = 11,          // a flash operation failed; reopen the store
    Nvm3StatusErrorImage = 12,          // the host image file could not be used
} Nvm3Status;

typedef enum : uint8_t {
    Nvm3ObjectKindData = 1,
    Nvm3ObjectKindCounter = 2,
} Nvm3ObjectKind;

constexpr Nvm3ObjectKey NVM3_KEY_MAX = 0xFFFFF;
constexpr size_t NVM3_MAX_OBJECT_SIZE = 4092;
// Live objects the store can hold at once (its RAM index has one entry per object).
constexpr size_t NVM3_MAX_OBJECTS = 512;
// Flash given to the default instance.
constexpr size_t NVM3_DEFAULT_FLASH_SIZE = 0xA000;
constexpr size_t NVM3_DEFAULT_PAGE_SIZE = 2048;

typedef struct Nvm3Handle Nvm3Handle;

// The default instance; valid between nvm3_initDefault() and nvm3_deinitDefault().
extern Nvm3Handle* const nvm3_defaultHandle;

// Opens the default instance (a second call does nothing). A damaged store opens with
// what can be recovered and one log line.
[[nodiscard]] Nvm3Status nvm3_initDefault(void);
Nvm3Status nvm3_deinitDefault(void);

// `kind` and `size` may be null. A counter's size is 4.
[[nodiscard]] Nvm3Status nvm3_getObjectInfo(Nvm3Handle* handle, Nvm3ObjectKey key, Nvm3ObjectKind* kind, size_t* size);
// Reads the first `size` bytes of a data object (at most its size).
[[nodiscard]] Nvm3Status nvm3_readData(Nvm3Handle* handle, Nvm3ObjectKey key, void* value, size_t size);
[[nodiscard]] Nvm3Status nvm3_readPartialData(Nvm3Handle* handle, Nvm3ObjectKey key, void* value, size_t offset,
                                              size_t size);
// Creates or replaces the object under `key` with a data object (size 0 allowed).
[[nodiscard]] Nvm3Status nvm3_writeData(Nvm3Handle* handle, Nvm3ObjectKey key, const void* value, size_t size);
[[nodiscard]] Nvm3Status nvm3_readCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t* value);
// Creates or replaces the object under `key` with a counter.
[[nodiscard]] Nvm3Status nvm3_writeCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t value);
// Adds one to an existing counter; `value` (may be null) receives the new value.
[[nodiscard]] Nvm3Status nvm3_incrementCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t* value);
[[nodiscard]] Nvm3Status nvm3_deleteObject(Nvm3Handle* handle, Nvm3ObjectKey key);
// Removes every object, atomically.
[[nodiscard]] Nvm3Status nvm3_eraseAll(Nvm3Handle* handle);

// Provided by the store's user; called around every operation above.
void nvm3_lockBegin(void);
void nvm3_lockEnd(void);
