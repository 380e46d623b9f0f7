// Shared by the event-loop, timer and record tests: what happened at which tick, compared
// as a whole sequence, and plain callbacks that run a lambda.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vexo/core/kernel.h"
#include "vexo/core/thread.h"

using TraceEntry = std::pair<uint32_t, std::string>;
using TraceLog = std::vector<TraceEntry>;

// Ticks are counted from `base`, so the same sequence holds whatever the tick counter
// started at (it may wrap past 0xFFFFFFFF).
struct Trace {
    uint32_t base = 0;
    TraceLog log;
    void reset_base() { base = vexo_get_tick(); }
    uint32_t now() const { return vexo_get_tick() - base; }
    void add(std::string what) { log.emplace_back(now(), std::move(what)); }
};

// A lambda behind a C callback and its context; kept alive by the owner's list.
struct Thunk {
    std::function<void()> fn;
    static void call(void* context) { static_cast<Thunk*>(context)->fn(); }
};

struct ThunkList {
    std::vector<std::unique_ptr<Thunk>> items;
    Thunk* make(std::function<void()> fn) {
        items.push_back(std::make_unique<Thunk>(Thunk{std::move(fn)}));
        return items.back().get();
    }
};

// Runs `fn` in another firmware thread (priority Normal) and waits for it to end.
inline void run_in_other_thread(std::function<void()> fn, const char* name = "Foreign") {
    VexoThread* thread = vexo_thread_alloc_ex(
        name, 2048,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        &fn);
    vexo_thread_start(thread);
    vexo_thread_join(thread);
    vexo_thread_free(thread);
}
