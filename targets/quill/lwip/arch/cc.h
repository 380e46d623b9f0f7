/* The compiler and platform glue lwIP's arch.h asks for: diagnostics go to the firmware's log,
 * a failed lwIP assertion stops the system like any broken invariant, and random numbers come
 * from the port (sys_arch.cpp). C and C++: lwIP itself is C. */
#ifndef TAMBER_LWIP_ARCH_CC_H
#define TAMBER_LWIP_ARCH_CC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A printf-like line at Debug level under the tag "Lwip". */
void lwip_port_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Stops the system with lwIP's assertion message. */
void lwip_port_assert(const char* message, const char* file, int line) __attribute__((noreturn));
uint32_t lwip_port_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_port_diag x;     \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() lwip_port_rand()

/* The standard headers lwIP would otherwise probe: errno values, and no struct timeval of its own. */
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0

#endif
