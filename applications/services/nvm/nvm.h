// The non-volatile storage service: objects and counters under numeric keys in the flash
// object store, every access serialised by one mutex. Open the record "nvm" for the instance.
//
// Key space: 0x00000-0x0FFFF and 0x87200-0x876FF Matter configuration (data and counters),
// 0x10000 test object, 0x10001 BLE bond (116 bytes). The store takes keys up to 0xFFFFF.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct Nvm Nvm;

// Each returns true exactly when the store reports success. A null instance, or a null
// pointer where bytes or a value must go, stops the system.

// `len` (may be null) receives the object's size (4 for a counter).
[[nodiscard]] bool nvm_exists(Nvm* instance, uint32_t key, size_t* len);
// The first `len` bytes of a data object (read with the size nvm_exists reports).
[[nodiscard]] bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len);
[[nodiscard]] bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len);
// Creates or replaces the object with a data object.
[[nodiscard]] bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len);
[[nodiscard]] bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value);
// Creates or replaces the object with a counter.
[[nodiscard]] bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value);
// Adds one to an existing counter; `value` (may be null) receives the new value.
[[nodiscard]] bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value);
[[nodiscard]] bool nvm_delete(Nvm* instance, uint32_t key);
// Removes every object (test tools only).
[[nodiscard]] bool nvm_erase_all(Nvm* instance);

// Start-up hook: once the Wi-Fi service exists, opens the store and creates the record "nvm".
void nvm_on_system_start(void);
