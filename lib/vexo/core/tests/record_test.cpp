// Records, publish-subscribe hubs and state objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "loop_trace.h"
#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/record.h"
#include "vexo/core/state.h"
#include "vexo/core/thread.h"

namespace {

// Exit code expected from tamber_test_run whenever a vexo_check fails, shared by every death test
// in this file.
constexpr int CRASH = 86;

// --- Records -------------------------------------------------------------------------------

struct Opener {
    // Each opener thread logs to this trace whether vexo_record_open returned the pointer in
    // expected.
    Trace* trace;
    const char* name;
    void* expected;
};

// Three threads of low, normal and high priority open "svc" before it exists and block there. One
// create wakes them all, and the expected log has them report in priority order, high first.
TEST(Record, OpenersInSeveralThreadsWaitForOneCreate) {
    Trace trace;
    tamber_test_run([&] {
        // Ticks in the expected log count from here: create at 10 after the ten-tick delay,
        // reopened at 11.
        trace.reset_base();
        static int service;
        Opener openers[] = {{&trace, "low", &service}, {&trace, "normal", &service}, {&trace, "high", &service}};
        VexoThreadPriority priorities[] = {VexoThreadPriorityLow, VexoThreadPriorityNormal, VexoThreadPriorityHigh};
        VexoThread* threads[3];
        for(int i = 0; i < 3; i++) {
            threads[i] = vexo_thread_alloc_ex(
                openers[i].name, 2048,
                [](void* context) -> int32_t {
                    auto* o = static_cast<Opener*>(context);
                    void* data = vexo_record_open("svc");
                    o->trace->add(std::string(o->name) + (data == o->expected ? " got it" : " got something else"));
                    vexo_record_close("svc");
                    return 0;
                },
                &openers[i]);
            vexo_thread_set_priority(threads[i], priorities[i]);
            vexo_thread_start(threads[i]);
        }
        vexo_delay_tick(10); // every opener is waiting now
        trace.add("create");
        // "create" is logged before the create runs, so it comes ahead of every "got it" at the
        // same tick.
        vexo_record_create("svc", &service);
        vexo_delay_tick(1);
        // Later opens return at once; the name is compared as text, not by address.
        char same_name[] = {'s', 'v', 'c', '\0'};
        EXPECT_EQ(vexo_record_open(same_name), &service);
        vexo_record_close(same_name);
        trace.add("reopened");
        for(VexoThread* t : threads) {
            vexo_thread_join(t);
            vexo_thread_free(t);
        }
    });
    const TraceLog expected = {
        {10, "create"}, {10, "high got it"}, {10, "normal got it"}, {10, "low got it"}, {11, "reopened"}};
    EXPECT_EQ(trace.log, expected);
}

// Creates 200 records from one reused name buffer, then opens them in reverse order through
// freshly built strings to show each name maps to its own data.
TEST(Record, ManyNamesKeepTheirOwnDataAndCopiesOfTheirNames) {
    tamber_test_run([] {
        static int values[200];
        char name[16];
        for(int i = 0; i < 200; i++) {
            snprintf(name, sizeof(name), "rec%d", i);
            vexo_record_create(name, &values[i]); // `name` is reused: the registry keeps a copy
        }
        for(int i = 199; i >= 0; i--) {
            std::string other = "rec" + std::to_string(i);
            EXPECT_EQ(vexo_record_open(other.c_str()), &values[i]) << other;
            vexo_record_close(other.c_str());
        }
        // A record may carry null data. Open finds it already created and returns that null.
        vexo_record_create("network", nullptr); // a record without data
        EXPECT_EQ(vexo_record_open("network"), nullptr);
    });
}

// --- Publish-subscribe ---------------------------------------------------------------------

TEST(PubSub, NewestSubscriberFirstAndUnsubscribeFromTheMiddle) {
    // Expected order: each publish calls the newest subscriber first, giving C, B, A for "1".
    // After B is removed from the middle, "2" reaches C then A. Once all are removed, the last
    // publish calls nobody.
    std::vector<std::string> calls;
    tamber_test_run([&] {
        struct Sub {
            std::vector<std::string>* calls;
            const char* name;
        } subs[] = {{&calls, "A"}, {&calls, "B"}, {&calls, "C"}};
        // Captureless, so it converts to a plain function pointer; which subscriber is called
        // comes through context.
        auto callback = [](const void* message, void* context) {
            auto* s = static_cast<Sub*>(context);
            s->calls->push_back(std::string(s->name) + ":" + static_cast<const char*>(message));
        };
        VexoPubSub* hub = vexo_pubsub_alloc();
        VexoPubSubSubscription* handles[3];
        for(int i = 0; i < 3; i++) handles[i] = vexo_pubsub_subscribe(hub, callback, &subs[i]);
        char first[] = "1";
        vexo_pubsub_publish(hub, first);
        vexo_pubsub_unsubscribe(hub, handles[1]);
        char second[] = "2";
        vexo_pubsub_publish(hub, second);
        vexo_pubsub_unsubscribe(hub, handles[2]);
        vexo_pubsub_unsubscribe(hub, handles[0]);
        vexo_pubsub_publish(hub, second);
        vexo_pubsub_free(hub);
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"C:1", "B:1", "A:1", "C:2", "A:2"}));
}

// --- State ---------------------------------------------------------------------------------

constexpr size_t STATE_SIZE = 5;

// Logs the subscriber's name followed by all STATE_SIZE bytes it was given, so the trace shows
// exactly which value each subscriber received.
struct Watcher {
    Trace* trace;
    const char* name;
    static void on_change(const void* item, void* context) {
        auto* w = static_cast<Watcher*>(context);
        const auto* bytes = static_cast<const uint8_t*>(item);
        std::string text = w->name;
        for(size_t i = 0; i < STATE_SIZE; i++) text += " " + std::to_string(bytes[i]);
        w->trace->add(text);
    }
};

// Expected log: subscribing A announces the zeroed initial value at once. The first release gives
// A the value 7 0 0 0 9, and subscribing B announces that value to B. The unchanged release goes
// to A then B. After A unsubscribes, only B hears the last release.
TEST(State, SubscribersHearOfTheValueAtOnceAndOnEveryRelease) {
    Trace trace;
    tamber_test_run([&] {
        trace.reset_base();
        Watcher a{&trace, "A"}, b{&trace, "B"};
        VexoState* state = vexo_state_alloc(STATE_SIZE);
        VexoStateSub* sub_a = vexo_state_subscribe(state, Watcher::on_change, &a);
        auto* value = static_cast<uint8_t*>(vexo_state_acquire(state));
        value[0] = 7;
        value[4] = 9;
        vexo_state_release(state);
        VexoStateSub* sub_b = vexo_state_subscribe(state, Watcher::on_change, &b);
        vexo_state_acquire(state); // unchanged, still announced
        vexo_state_release(state);
        vexo_state_unsubscribe(sub_a);
        vexo_state_acquire(state);
        vexo_state_release(state);
        vexo_state_unsubscribe(sub_b);
        vexo_state_free(state);
    });
    const TraceLog expected = {{0, "A 0 0 0 0 0"}, {0, "A 7 0 0 0 9"}, {0, "B 7 0 0 0 9"},
                               {0, "A 7 0 0 0 9"}, {0, "B 7 0 0 0 9"}, {0, "B 7 0 0 0 9"}};
    EXPECT_EQ(trace.log, expected);
}

// Get copies just the 5-byte item; the 0xEE fill left in the other 11 bytes shows nothing past it
// is written.
TEST(State, GetCopiesExactlyTheItemSize) {
    tamber_test_run([] {
        VexoState* state = vexo_state_alloc(STATE_SIZE);
        memcpy(vexo_state_acquire(state), "\x01\x02\x03\x04\x05", STATE_SIZE);
        vexo_state_release(state);
        uint8_t out[16];
        memset(out, 0xEE, sizeof(out));
        vexo_state_get(state, out);
        const uint8_t expected[16] = {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(memcmp(out, expected, sizeof(out)), 0);
        vexo_state_free(state);
    });
}

struct Holder {
    VexoState* state;
    uint32_t hold;
};

// Another thread holds the state for `hold` ticks while the test thread reads it.
uint32_t read_while_held(uint32_t hold) {
    // Returns how many ticks the get waited. The holder thread is high priority, so once started
    // it acquires the state before this thread reaches the get. The get then blocks until the
    // holder releases after hold ticks.
    VexoState* state = vexo_state_alloc(4);
    Holder holder{state, hold};
    VexoThread* thread = vexo_thread_alloc_ex(
        "Holder", 2048,
        [](void* context) -> int32_t {
            auto* h = static_cast<Holder*>(context);
            vexo_state_acquire(h->state);
            vexo_delay_tick(h->hold);
            vexo_state_release(h->state);
            return 0;
        },
        &holder);
    vexo_thread_set_priority(thread, VexoThreadPriorityHigh);
    uint32_t start = vexo_get_tick();
    vexo_thread_start(thread);
    uint32_t value = 0;
    vexo_state_get(state, &value);
    uint32_t waited = vexo_get_tick() - start;
    vexo_thread_join(thread);
    vexo_thread_free(thread);
    vexo_state_free(state);
    return waited;
}

// A hold of 4999 ticks is still within the lock wait, so the get returns after exactly that long.
// 5001, in the misuse list, is expected to stop the system.
TEST(State, LockWaitsUpToFiveSeconds) {
    uint32_t waited = 0;
    tamber_test_run([&] { waited = read_while_held(4999); });
    EXPECT_EQ(waited, 4999u);
}

// --- Misuse ----------------------------------------------------------------------------------

void ignore_message(const void*, void*) {}

struct Misuse {
    const char* name;
    void (*body)();
};

// Makes gtest print a parameter by its name field.
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

// Each body runs in its own tamber_test_run and must end with a failed vexo_check.
const Misuse MISUSE[] = {
    {"RecordCreatedTwice",
     [] {
         // Creating the same name twice is misuse even with different data; the next entry shows
         // the same for null data.
         static int a, b;
         vexo_record_create("svc", &a);
         vexo_record_create("svc", &b);
     }},
    {"RecordWithoutDataCreatedTwice",
     [] {
         vexo_record_create("network", nullptr);
         vexo_record_create("network", nullptr);
     }},
    {"RecordClosedThatWasNeverOpened", [] { vexo_record_close("nobody"); }},
    {"RecordNullName", [] { vexo_record_open(nullptr); }},
    {"PubSubUnsubscribeFromAnotherHub",
     [] {
         VexoPubSub* one = vexo_pubsub_alloc();
         VexoPubSub* two = vexo_pubsub_alloc();
         // The subscription belongs to hub one, so unsubscribing it through hub two is refused.
         vexo_pubsub_unsubscribe(two, vexo_pubsub_subscribe(one, ignore_message, nullptr));
     }},
    {"PubSubNullCallback", [] { vexo_pubsub_subscribe(vexo_pubsub_alloc(), nullptr, nullptr); }},
    {"StateOfSizeZero", [] { vexo_state_alloc(0); }},
    {"StateNullCallback", [] { vexo_state_subscribe(vexo_state_alloc(4), nullptr, nullptr); }},
    {"StateReleasedWithoutLock", [] { vexo_state_release(vexo_state_alloc(4)); }},
    {"StateReleasedByAnotherThread",
     [] {
         VexoState* state = vexo_state_alloc(4);
         vexo_state_acquire(state);
         // Only the thread that acquired the state may release it.
         run_in_other_thread([state] { vexo_state_release(state); });
     }},
    {"StateReadFromItsOwnCallback",
     [] {
         // The lock is not recursive: the nested get times out after five seconds.
         VexoState* state = vexo_state_alloc(4);
         // Subscribing calls the callback at once, and its get waits on the lock held around that
         // call.
         vexo_state_subscribe(
             state,
             [](const void*, void* context) {
                 uint32_t value;
                 vexo_state_get(static_cast<VexoState*>(context), &value);
             },
             state);
     }},
    {"StateHeldLongerThanFiveSeconds", [] { read_while_held(5001); }},
};

class RecordMisuseTest : public testing::TestWithParam<Misuse> {};

TEST_P(RecordMisuseTest, StopsTheSystem) {
    EXPECT_EXIT(tamber_test_run(GetParam().body), testing::ExitedWithCode(CRASH), "vexo_check failed");
}

// The empty prefix and the name generator make each case's test name its name field.
INSTANTIATE_TEST_SUITE_P(, RecordMisuseTest, testing::ValuesIn(MISUSE),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
