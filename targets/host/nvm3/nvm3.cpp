// The default store instance behind the nvm3_* calls, and its host settings.
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "nvm3/nvm3.h"
#include "nvm3/nvm3_host.h"
#include "nvm3/nvm3_store.h"

// The store is built in place inside the optional, right after the flash it works on.
struct Nvm3Handle {
    FlashSim* flash;
    std::optional<nvm3::Store> store; // in static storage: no heap on any operation
};

namespace {

// Zero-initialised: no flash and no store until `nvm3_initDefault`.
Nvm3Handle default_handle{};
std::string image_path; // empty: memory only

void log_to_stderr(const char* message, void*) {
    fprintf(stderr, "nvm3: %s\n", message);
}

// Can be set to null through the setter; `log_line` then drops messages.
Nvm3HostLogCallback log_callback = log_to_stderr;
void* log_context = nullptr;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 256 bytes; vsnprintf truncates longer messages.
void log_line(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if(log_callback) log_callback(line, log_context);
}

// The store's lock hooks around one operation.
class Lock {
public:
    // The destructor ends the lock on every return path of the calls below. Copying is deleted so
    // each object makes exactly one begin/end pair.
    Lock() {
        nvm3_lockBegin();
    }
    ~Lock() {
        nvm3_lockEnd();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Null unless the handle is non-null, its store has been built and its open succeeded. Calls
// before init, or after a failed open, therefore report NotOpened.
nvm3::Store* store_of(Nvm3Handle* handle) {
    return handle && handle->store && handle->store->is_open() ? &*handle->store : nullptr;
}

// Resets the store before freeing the flash it points to. It also works when nothing is allocated,
// since `flash_sim_free` returns at once on null.
void close_default() {
    default_handle.store.reset();
    flash_sim_free(default_handle.flash);
    default_handle.flash = nullptr;
}

} // namespace

Nvm3Handle* const nvm3_defaultHandle = &default_handle;

// Weak: the store's user replaces them with its own.
__attribute__((weak)) void nvm3_lockBegin(void) {}
__attribute__((weak)) void nvm3_lockEnd(void) {}

Nvm3Status nvm3_initDefault(void) {
    Lock lock;
    // A second call returns Ok without reloading. Otherwise any leftovers are released before
    // allocating again.
    if(store_of(&default_handle)) return Nvm3StatusOk;
    close_default();
    // 0xA000 bytes is 20 pages of 2048, which meets `flash_sim_alloc`'s checks.
    default_handle.flash = flash_sim_alloc(NVM3_DEFAULT_FLASH_SIZE, NVM3_DEFAULT_PAGE_SIZE);
    size_t file_size = 0;
    // Starts as Loaded, so the memory-only path never adds a size note.
    FlashSimImageResult image = FlashSimImageLoaded;
    if(!image_path.empty()) {
        image = flash_sim_attach_image(default_handle.flash, image_path.c_str(), &file_size);
        // Negative results are errors; Created and WrongSize go on with the content that was
        // loaded.
        if(image < 0) {
            log_line("cannot use image %s (%s)", image_path.c_str(),
                     image == FlashSimImageErrorLocked ? "in use by another process" : "cannot open or write it");
            close_default();
            return Nvm3StatusErrorImage;
        }
    }
    default_handle.store.emplace(default_handle.flash);
    nvm3::OpenReport report;
    Nvm3Status status = default_handle.store->open(&report);
    if(status != Nvm3StatusOk) {
        log_line("cannot open the store (status %d)", int(status));
        close_default();
        return status;
    }
    // Stays empty unless the image had the wrong size; the `%s` below then prints nothing.
    char size_note[96] = "";
    if(image == FlashSimImageWrongSize) {
        snprintf(size_note, sizeof(size_note), "image had %zu bytes instead of %zu, the rest read as erased; ", file_size,
                 NVM3_DEFAULT_FLASH_SIZE);
    }
    // Logs only when the image size was wrong or the open repaired something, so a clean open is
    // silent.
    if(size_note[0] || report.anything()) {
        log_line("%srecovered %u objects (%u pages erased, %u records dropped, %u torn bytes cleared%s)", size_note,
                 unsigned(report.objects), unsigned(report.pages_erased), unsigned(report.records_dropped),
                 unsigned(report.bytes_cleared), report.wiped ? ", erase-all completed" : "");
    }
    return Nvm3StatusOk;
}

Nvm3Status nvm3_deinitDefault(void) {
    Lock lock;
    // Always returns Ok, even when nothing was open.
    close_default();
    return Nvm3StatusOk;
}

// Each operation takes the lock and then either forwards to the open store or reports NotOpened.
Nvm3Status nvm3_getObjectInfo(Nvm3Handle* handle, Nvm3ObjectKey key, Nvm3ObjectKind* kind, size_t* size) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->get_object_info(key, kind, size) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_readData(Nvm3Handle* handle, Nvm3ObjectKey key, void* value, size_t size) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->read_data(key, value, size) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_readPartialData(Nvm3Handle* handle, Nvm3ObjectKey key, void* value, size_t offset, size_t size) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->read_partial_data(key, value, offset, size) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_writeData(Nvm3Handle* handle, Nvm3ObjectKey key, const void* value, size_t size) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->write_data(key, value, size) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_readCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t* value) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->read_counter(key, value) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_writeCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t value) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->write_counter(key, value) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_incrementCounter(Nvm3Handle* handle, Nvm3ObjectKey key, uint32_t* value) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->increment_counter(key, value) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_deleteObject(Nvm3Handle* handle, Nvm3ObjectKey key) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->delete_object(key) : Nvm3StatusErrorNotOpened;
}

Nvm3Status nvm3_eraseAll(Nvm3Handle* handle) {
    Lock lock;
    nvm3::Store* store = store_of(handle);
    return store ? store->erase_all() : Nvm3StatusErrorNotOpened;
}

// The host settings take no lock: they come before the store and its user's lock exist.
Nvm3Status nvm3_host_set_image(const char* path) {
    // The path is used at the next `nvm3_initDefault`, so it cannot change while a store is open.
    if(store_of(&default_handle)) return Nvm3StatusErrorParameter;
    // Null turns the image off: memory only.
    image_path = path ? path : "";
    return Nvm3StatusOk;
}

void nvm3_host_set_log_callback(Nvm3HostLogCallback callback, void* context) {
    log_callback = callback;
    log_context = context;
}

// Null before init, after deinit and after a failed init.
FlashSim* nvm3_host_get_flash(void) {
    return default_handle.flash;
}
