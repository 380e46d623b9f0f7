// Log lines and raw output to the registered sinks.
#include "vexo/core/log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexo/core/check.h"
#include "vexo/core/kernel.h"
#include "vexo/core/primitives.h"
#include "vexo/kernel/kernel.h"

// Both name lookups scan this table linearly. The name "default" maps to VexoLogLevelDefault,
// which vexo_log_set_level stores as Info.
const VexoLogLevelDescription VEXO_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", VexoLogLevelDefault}, {"none", VexoLogLevelNone}, {"error", VexoLogLevelError},
    {"warn", VexoLogLevelWarn},       {"info", VexoLogLevelInfo}, {"debug", VexoLogLevelDebug},
    {"trace", VexoLogLevelTrace},
};

namespace {

// Handler list node. New handlers are pushed at the front, so the list runs newest first.
struct HandlerNode {
    VexoLogHandler handler;
    HandlerNode* next;
};

struct VexoLogParams {
    VexoLogLevel log_level;
    VexoMutex* mutex;
    HandlerNode* tx_handlers;
};

// As a global it starts zeroed, so mutex stays null until vexo_log_init. vexo_log_tx uses that to
// drop output sent earlier.
VexoLogParams log_params;

struct LevelStyle {
    const char* letter;
    const char* colour;
};

// Indexed by the VexoLogLevel value. Default and None get a blank letter. The strings are ANSI SGR
// colour codes.
constexpr LevelStyle LEVEL_STYLES[] = {
    {" ", "\x1b[0m"},    {" ", "\x1b[0m"},    {"E", "\x1b[0;31m"}, {"W", "\x1b[0;33m"},
    {"I", "\x1b[0;32m"}, {"D", "\x1b[0;34m"}, {"T", "\x1b[0;35m"},
};

// The handler list's lock; before the scheduler runs there is nobody to lock out.
class HandlerListLock {
public:
    // The lock is taken only once the scheduler exists. A failed acquire stops the system through
    // vexo_check instead of touching the list unlocked.
    HandlerListLock() : locked_(kernel_scheduler_state() != KernelSchedulerNotStarted) {
        if(locked_) vexo_check(vexo_mutex_acquire(log_params.mutex, VexoWaitForever) == VexoStatusOk);
    }
    ~HandlerListLock() {
        if(locked_) vexo_check(vexo_mutex_release(log_params.mutex) == VexoStatusOk);
    }
    HandlerListLock(const HandlerListLock&) = delete;
    HandlerListLock& operator=(const HandlerListLock&) = delete;

private:
    bool locked_;
};

// A match needs both callback and context to be equal, so one callback can be registered several
// times with different contexts.
bool same(const VexoLogHandler& a, const VexoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

// Before the scheduler runs there is one thread of execution and nothing to lock.
bool scheduler_started() { return kernel_scheduler_state() != KernelSchedulerNotStarted; }

// Set by the crash path: the threads it halted never finish their lines, so a holder of the
// log mutex no longer keeps the report from the sinks.
bool crash_owns_sinks = false;

// Runs with the mutex held or when no other thread can run. Handlers are called newest first.
void deliver(const uint8_t* data, size_t size) {
    for(HandlerNode* node = log_params.tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

} // namespace

void vexo_log_init(void) {
    log_params.log_level = VexoLogLevelInfo;
    log_params.mutex = vexo_mutex_alloc(VexoMutexTypeRecursive);
    log_params.tx_handlers = nullptr;
}

// Default is stored as Info, so vexo_log_get_level never returns Default after a set.
void vexo_log_set_level(VexoLogLevel level) {
    vexo_check(level <= VexoLogLevelTrace);
    log_params.log_level = level == VexoLogLevelDefault ? VexoLogLevelInfo : level;
}

VexoLogLevel vexo_log_get_level(void) { return log_params.log_level; }

// For a value not in the table this returns false and leaves *str untouched.
bool vexo_log_level_to_string(VexoLogLevel level, const char** str) {
    for(const auto& description : VEXO_LOG_LEVEL_DESCRIPTIONS) {
        if(description.level == level) {
            *str = description.str;
            return true;
        }
    }
    return false;
}

bool vexo_log_level_from_string(const char* str, VexoLogLevel* level) {
    for(const auto& description : VEXO_LOG_LEVEL_DESCRIPTIONS) {
        if(strcmp(description.str, str) == 0) {
            *level = description.level;
            return true;
        }
    }
    return false;
}

// An identical handler is refused with false. A new handler is placed at the front of the list.
bool vexo_log_add_handler(VexoLogHandler handler) {
    vexo_check(handler.callback);
    HandlerListLock lock;
    for(HandlerNode* node = log_params.tx_handlers; node; node = node->next) {
        if(same(node->handler, handler)) return false;
    }
    auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
    node->handler = handler;
    node->next = log_params.tx_handlers;
    log_params.tx_handlers = node;
    return true;
}

// Unlinks and frees only the first match, and returns false if nothing matches.
bool vexo_log_remove_handler(VexoLogHandler handler) {
    HandlerListLock lock;
    for(HandlerNode** link = &log_params.tx_handlers; *link; link = &(*link)->next) {
        if(same((*link)->handler, handler)) {
            HandlerNode* node = *link;
            *link = node->next;
            free(node);
            return true;
        }
    }
    return false;
}

// There are three paths. With no mutex yet, output is dropped. In an interrupt, with interrupts
// masked or before the scheduler, bytes go straight to the sinks without waiting. Otherwise the
// mutex serialises writers. The mutex is recursive, so vexo_log_print_format can hold it across
// its own puts calls.
void vexo_log_tx(const uint8_t* data, size_t size) {
    if(!log_params.mutex) return; // before the runtime is up there is no sink
    if(vexo_kernel_is_irq_or_masked() || !scheduler_started()) {
        // Nobody may be half-way through a line; if somebody is, these bytes are dropped.
        if(vexo_mutex_get_owner(log_params.mutex) != nullptr && !crash_owns_sinks) return;
        deliver(data, size);
        return;
    }
    vexo_check(vexo_mutex_acquire(log_params.mutex, VexoWaitForever) == VexoStatusOk);
    deliver(data, size);
    vexo_mutex_release(log_params.mutex);
}

void vexo_log_take_sinks_for_crash(void) { crash_owns_sinks = true; }

void vexo_log_puts(const char* data) {
    vexo_check(data);
    vexo_log_tx(reinterpret_cast<const uint8_t*>(data), strlen(data));
}

void vexo_log_putu32(uint32_t data) {
    // 12 bytes fit the widest uint32, 4294967295 (10 digits), plus the terminator. The hex form
    // needs at most 9 bytes.
    char buffer[12];
    snprintf(buffer, sizeof(buffer), "%" PRIu32, data);
    vexo_log_puts(buffer);
}

void vexo_log_puthex32(uint32_t data) {
    char buffer[12];
    snprintf(buffer, sizeof(buffer), "%" PRIx32, data);
    vexo_log_puts(buffer);
}

// Messages above the current level are dropped first. The recursive mutex is held across header,
// body and line ending so that lines from different threads do not interleave. The inner
// vexo_log_tx calls take the mutex again. Before the scheduler starts no lock is taken.
void vexo_log_print_format(VexoLogLevel level, const char* tag, const char* format, ...) {
    if(level > log_params.log_level) return;
    bool locked = false;
    if(scheduler_started()) {
        if(vexo_mutex_acquire(log_params.mutex, VexoWaitForever) != VexoStatusOk) return;
        locked = true;
    }
    // Levels beyond Trace fall back to the blank style.
    const LevelStyle& style = LEVEL_STYLES[level <= VexoLogLevelTrace ? level : 0];
    char header[128];
    // Example: at tick 1234, an info line tagged "app" begins "1234 \x1b[0;32m[I][app] \x1b[0m".
    // The closing reset leaves the message text uncoloured.
    snprintf(header, sizeof(header), "%lu %s[%s][%s] \x1b[0m", static_cast<unsigned long>(vexo_get_tick()), style.colour,
             style.letter, tag ? tag : "");
    vexo_log_puts(header);

    char line[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // vsnprintf returns the full length it needed. A 300-character message gives 300, which is at
    // least 256, so it is formatted again into a 301-byte heap buffer from a restarted va_list. A
    // negative length prints only the line ending.
    if(length >= int(sizeof(line))) {
        char* long_line = static_cast<char*>(malloc(size_t(length) + 1));
        va_start(args, format);
        vsnprintf(long_line, size_t(length) + 1, format, args);
        va_end(args);
        vexo_log_puts(long_line);
        free(long_line);
    } else if(length > 0) {
        vexo_log_puts(line);
    }
    vexo_log_puts("\r\n");
    if(locked) vexo_mutex_release(log_params.mutex);
}
