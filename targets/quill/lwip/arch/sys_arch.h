/* lwIP's operating-system types on the runtime (sys_arch.cpp): each holds the runtime object,
 * null when not (or no longer) valid. C and C++: lwIP itself is C. */
#ifndef TAMBER_LWIP_ARCH_SYS_ARCH_H
#define TAMBER_LWIP_ARCH_SYS_ARCH_H

struct VexoMutex;
struct VexoSemaphore;
struct VexoMessageQueue;
struct VexoThread;

typedef struct {
    struct VexoMutex* mutex;
} sys_mutex_t;

typedef struct {
    struct VexoSemaphore* semaphore;
} sys_sem_t;

typedef struct {
    struct VexoMessageQueue* queue;
} sys_mbox_t;

typedef struct VexoThread* sys_thread_t;
typedef int sys_prot_t;

#define sys_mutex_valid(m) ((m)->mutex != NULL)
#define sys_mutex_set_invalid(m) ((m)->mutex = NULL)
#define sys_sem_valid(s) ((s)->semaphore != NULL)
#define sys_sem_set_invalid(s) ((s)->semaphore = NULL)
#define sys_mbox_valid(b) ((b)->queue != NULL)
#define sys_mbox_set_invalid(b) ((b)->queue = NULL)

#endif
