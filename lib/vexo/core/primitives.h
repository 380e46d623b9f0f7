// Mutexes, semaphores, event flags, message queues and stream buffers. Each is one heap
// block holding the kernel object and a link that event loops wait on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexo/core/status.h"
#include "vexo/core/thread.h"

// The primitive types are opaque here; their layouts, a kernel object followed by an event-loop
// link, are in primitives_i.h.
typedef struct VexoMutex VexoMutex;
typedef struct VexoSemaphore VexoSemaphore;
typedef struct VexoEventFlag VexoEventFlag;
typedef struct VexoMessageQueue VexoMessageQueue;
typedef struct VexoStreamBuffer VexoStreamBuffer;

// Stored in one byte; vexo_mutex_alloc stops the system on any other value.
typedef enum : uint8_t {
    VexoMutexTypeNormal = 0,
    VexoMutexTypeRecursive = 1,
} VexoMutexType;

VexoMutex* vexo_mutex_alloc(VexoMutexType type);
void vexo_mutex_free(VexoMutex* mutex);
// The result must be used: acquire can fail with a timeout, ISR or resource status, and an ignored
// failure leaves the caller running without the mutex.
[[nodiscard]] VexoStatus vexo_mutex_acquire(VexoMutex* mutex, uint32_t timeout);
VexoStatus vexo_mutex_release(VexoMutex* mutex);
VexoThreadId vexo_mutex_get_owner(VexoMutex* mutex);

VexoSemaphore* vexo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void vexo_semaphore_free(VexoSemaphore* semaphore);
// From an interrupt only timeout 0 is accepted.
[[nodiscard]] VexoStatus vexo_semaphore_acquire(VexoSemaphore* semaphore, uint32_t timeout);
VexoStatus vexo_semaphore_release(VexoSemaphore* semaphore);
uint32_t vexo_semaphore_get_count(VexoSemaphore* semaphore);
uint32_t vexo_semaphore_get_space(VexoSemaphore* semaphore);

VexoEventFlag* vexo_event_flag_alloc(void);
void vexo_event_flag_free(VexoEventFlag* flag);
// Event flag calls return flag bits on success and a negative VexoStatus cast to uint32_t on
// failure, so a result with the top bit set is an error.
uint32_t vexo_event_flag_set(VexoEventFlag* flag, uint32_t flags);
uint32_t vexo_event_flag_clear(VexoEventFlag* flag, uint32_t flags);
uint32_t vexo_event_flag_wait(VexoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

VexoMessageQueue* vexo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void vexo_message_queue_free(VexoMessageQueue* queue);
// Both refuse a null message, and any timeout other than 0 in interrupt or masked context.
[[nodiscard]] VexoStatus vexo_message_queue_put(VexoMessageQueue* queue, const void* msg, uint32_t timeout);
[[nodiscard]] VexoStatus vexo_message_queue_get(VexoMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t vexo_message_queue_get_count(VexoMessageQueue* queue);
uint32_t vexo_message_queue_get_space(VexoMessageQueue* queue);
VexoStatus vexo_message_queue_reset(VexoMessageQueue* queue);

VexoStreamBuffer* vexo_stream_buffer_alloc(size_t size, size_t trigger_level);
void vexo_stream_buffer_free(VexoStreamBuffer* buffer);
// Returns the byte count the kernel moved rather than a status; readers are notified only once the
// trigger level is reached.
size_t vexo_stream_buffer_send(VexoStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout);
size_t vexo_stream_buffer_receive(VexoStreamBuffer* buffer, void* data, size_t length, uint32_t timeout);
size_t vexo_stream_buffer_bytes_available(VexoStreamBuffer* buffer);
size_t vexo_stream_buffer_spaces_available(VexoStreamBuffer* buffer);
VexoStatus vexo_stream_buffer_reset(VexoStreamBuffer* buffer);

// Holds a mutex for a scope (waiting for ever; failure stops the system).
class VexoMutexGuard {
public:
    // Acquires with VexoWaitForever; any failure stops the system.
    explicit VexoMutexGuard(VexoMutex* mutex);
    ~VexoMutexGuard();
    // Copying is deleted so only one destructor releases the mutex.
    VexoMutexGuard(const VexoMutexGuard&) = delete;
    VexoMutexGuard& operator=(const VexoMutexGuard&) = delete;

private:
    // Not owned: the guard never frees the mutex.
    VexoMutex* mutex_;
};
