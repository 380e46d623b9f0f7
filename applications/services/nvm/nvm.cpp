// The non-volatile storage service over the flash object store.
#include "nvm/nvm.h"

#include "nvm/nvm_testing.h"
#include "nvm3/nvm3.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"

struct Nvm {
    VexoMutex* lock;
};

namespace {

constexpr const char* TAG = "Nvm";

Nvm nvm{};

} // namespace

// The store's lock hooks: one mutex around every store operation, whoever calls it.
void nvm3_lockBegin(void) {
    vexo_check(nvm.lock);
    vexo_check(vexo_mutex_acquire(nvm.lock, VexoWaitForever) == VexoStatusOk);
}

void nvm3_lockEnd(void) {
    vexo_check(nvm.lock);
    vexo_check(vexo_mutex_release(nvm.lock) == VexoStatusOk);
}

void nvm_on_system_start(void) {
    // The store is opened only once the Wi-Fi service runs.
    vexo_record_open("wifi");
    vexo_record_close("wifi");
    vexo_check(!nvm.lock); // the hook runs once
    nvm.lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    vexo_check(nvm3_initDefault() == Nvm3StatusOk);
    vexo_record_create("nvm", &nvm);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Init OK");
}

bool nvm_exists(Nvm* instance, uint32_t key, size_t* len) {
    vexo_check(instance);
    return nvm3_getObjectInfo(nvm3_defaultHandle, key, nullptr, len) == Nvm3StatusOk;
}

bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len) {
    vexo_check(instance);
    vexo_check(data || len == 0);
    return nvm3_readData(nvm3_defaultHandle, key, data, len) == Nvm3StatusOk;
}

bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len) {
    vexo_check(instance);
    vexo_check(data || len == 0);
    return nvm3_readPartialData(nvm3_defaultHandle, key, data, offset, len) == Nvm3StatusOk;
}

bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len) {
    vexo_check(instance);
    vexo_check(data || len == 0); // an empty object needs no bytes
    return nvm3_writeData(nvm3_defaultHandle, key, data, len) == Nvm3StatusOk;
}

bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value) {
    vexo_check(instance);
    vexo_check(value);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == Nvm3StatusOk;
}

bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value) {
    vexo_check(instance);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == Nvm3StatusOk;
}

bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value) {
    vexo_check(instance);
    return nvm3_incrementCounter(nvm3_defaultHandle, key, value) == Nvm3StatusOk;
}

bool nvm_delete(Nvm* instance, uint32_t key) {
    vexo_check(instance);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == Nvm3StatusOk;
}

bool nvm_erase_all(Nvm* instance) {
    vexo_check(instance);
    return nvm3_eraseAll(nvm3_defaultHandle) == Nvm3StatusOk;
}

void nvm_testing_reset(void) {
    if(!nvm.lock) return;
    (void)nvm3_deinitDefault();
    vexo_mutex_free(nvm.lock);
    nvm.lock = nullptr;
}
