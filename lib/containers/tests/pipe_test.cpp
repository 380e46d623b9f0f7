// The pipe: blocking transfers, what each side sees when the other goes away, event-loop
// callbacks and standard input/output over a side.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "containers/pipe.h"
#include "testing/harness.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/kernel.h"
#include "vexo/core/memmgr.h"
#include "vexo/core/thread.h"

namespace {

// Runs fn in a firmware thread of its own; join() waits for it and frees it.
class Worker {
public:
    template <typename Fn>
    Worker(const char* name, Fn fn) : fn_(fn) {
        thread_ = vexo_thread_alloc_ex(name, 4096, trampoline, this);
        vexo_thread_start(thread_);
    }
    void join() {
        vexo_thread_join(thread_);
        vexo_thread_free(thread_);
    }

private:
    static int32_t trampoline(void* context) {
        static_cast<Worker*>(context)->fn_();
        return 0;
    }
    std::function<void()> fn_;
    VexoThread* thread_;
};

TEST(Pipe, BytesTravelBothWaysAndBothFreesReleaseEverything) {
    for(bool alice_first : {true, false}) {
        SCOPED_TRACE(alice_first ? "Alice frees first" : "Bob frees first");
        tamber_test_run([&] {
            const size_t before = memmgr_get_free_heap();
            PipeSideBundle pipe = pipe_alloc_ex({16, 1}, {32, 1});
            EXPECT_EQ(pipe_role(pipe.alices_side), PipeRoleAlice);
            EXPECT_EQ(pipe_role(pipe.bobs_side), PipeRoleBob);
            EXPECT_EQ(pipe_spaces_available(pipe.alices_side), 32u); // Bob's receive capacity
            EXPECT_EQ(pipe_spaces_available(pipe.bobs_side), 16u);

            EXPECT_EQ(pipe_send(pipe.alices_side, "ping", 4), 4u);
            EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 4u);
            char got[4];
            EXPECT_EQ(pipe_receive(pipe.bobs_side, got, 4), 4u);
            EXPECT_EQ(std::string(got, 4), "ping");
            EXPECT_EQ(pipe_send(pipe.bobs_side, "pong", 4), 4u);
            EXPECT_EQ(pipe_receive(pipe.alices_side, got, 4), 4u);
            EXPECT_EQ(std::string(got, 4), "pong");

            EXPECT_EQ(pipe_state(pipe.alices_side), PipeStateOpen);
            PipeSide* first = alice_first ? pipe.alices_side : pipe.bobs_side;
            PipeSide* second = alice_first ? pipe.bobs_side : pipe.alices_side;
            pipe_free(first);
            EXPECT_EQ(pipe_state(second), PipeStateBroken);
            pipe_free(second);
            EXPECT_EQ(memmgr_get_free_heap(), before);
        });
    }
}

TEST(Pipe, ReceiveAfterTheOtherSideIsGoneDeliversWhatWasBuffered) {
    tamber_test_run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        ASSERT_EQ(pipe_send(pipe.alices_side, "0123456789", 10), 10u);
        pipe_free(pipe.alices_side);
        EXPECT_EQ(pipe_state(pipe.bobs_side), PipeStateBroken);

        char got[100];
        const uint32_t start = vexo_get_tick();
        EXPECT_EQ(pipe_receive(pipe.bobs_side, got, sizeof(got)), 10u);
        EXPECT_EQ(std::string(got, 10), "0123456789");
        // The buffered bytes come at once; one empty attempt then finds the pipe broken.
        EXPECT_EQ(vexo_get_tick() - start, PIPE_STATE_CHECK_PERIOD_MS);
        EXPECT_EQ(pipe_receive(pipe.bobs_side, got, 1), 0u);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, SendOnABrokenPipeFillsTheOrphanedBufferAndReturnsShort) {
    tamber_test_run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        std::vector<char> fill(1000, 'x');
        ASSERT_EQ(pipe_send(pipe.alices_side, fill.data(), fill.size()), 1000u);
        pipe_free(pipe.bobs_side);

        char more[100] = {};
        const uint32_t start = vexo_get_tick();
        EXPECT_EQ(pipe_send(pipe.alices_side, more, sizeof(more)), 24u);
        EXPECT_EQ(pipe_send(pipe.alices_side, more, 1), 0u);
        // Nobody will ever make room: the writer is not held up waiting for it.
        EXPECT_EQ(vexo_get_tick() - start, 0u);
        pipe_free(pipe.alices_side);
    });
}

TEST(Pipe, LargeSendCompletesWhileTheReaderKeepsReading) {
    tamber_test_run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        std::string sent(2000, 0);
        for(size_t i = 0; i < sent.size(); i++) sent[i] = char('a' + i % 26);
        std::string received;
        Worker reader("Reader", [&] {
            char chunk[100];
            while(received.size() < sent.size()) {
                size_t n = pipe_receive(pipe.bobs_side, chunk, sizeof(chunk));
                received.append(chunk, n);
                vexo_delay_ms(1);
            }
        });
        EXPECT_EQ(pipe_send(pipe.alices_side, sent.data(), sent.size()), 2000u);
        reader.join();
        EXPECT_EQ(received, sent);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(Pipe, BlockedReaderWakesWhenTheOtherSideGoesAway) {
    tamber_test_run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        Worker closer("Closer", [&] {
            vexo_delay_ms(1000);
            pipe_free(pipe.alices_side);
        });
        char got[8];
        // On an open pipe the read waits however long it takes.
        EXPECT_EQ(pipe_receive(pipe.bobs_side, got, sizeof(got)), 0u);
        EXPECT_GE(vexo_get_tick(), 1000u);
        EXPECT_LE(vexo_get_tick(), 1001u + PIPE_STATE_CHECK_PERIOD_MS);
        closer.join();
        pipe_free(pipe.bobs_side);
    });
}

struct LoopProbe {
    VexoEventLoop* loop = nullptr;
    std::vector<std::string> calls;
    VexoThread* thread = nullptr;
    std::string drained;
};

TEST(Pipe, BrokenCallbackFiresInTheLoopOfTheRemainingSide) {
    tamber_test_run([] {
        LoopProbe probe;
        probe.loop = vexo_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_broken_callback(
            pipe.bobs_side,
            [](PipeSide* side, void* context) {
                auto* probe = static_cast<LoopProbe*>(context);
                probe->calls.push_back("broken at " + std::to_string(vexo_get_tick()));
                probe->thread = vexo_thread_get_current();
                pipe_detach_from_event_loop(side);
                vexo_event_loop_stop(probe->loop);
            },
            0);
        Worker closer("Closer", [&] {
            vexo_delay_ms(50);
            pipe_free(pipe.alices_side);
        });
        vexo_event_loop_run(probe.loop);
        closer.join();
        EXPECT_EQ(probe.calls, std::vector<std::string>{"broken at 51"});
        EXPECT_EQ(probe.thread, vexo_thread_get_current());
        EXPECT_FALSE(pipe_is_attached(pipe.bobs_side));
        pipe_free(pipe.bobs_side);
        vexo_event_loop_free(probe.loop);
    });
}

void stop_after(VexoEventLoop* loop, uint32_t ms) {
    VexoEventLoopTimer* timer = vexo_event_loop_timer_alloc(
        loop, [](void* context) { vexo_event_loop_stop(static_cast<VexoEventLoop*>(context)); },
        VexoEventLoopTimerTypeOnce, loop);
    vexo_event_loop_timer_start(timer, ms);
    vexo_event_loop_run(loop);
    vexo_event_loop_timer_free(timer);
}

void take_one_byte(PipeSide* side, void* context) {
    auto* probe = static_cast<LoopProbe*>(context);
    char c;
    pipe_receive(side, &c, 1);
    probe->drained.push_back(c);
    probe->calls.push_back(std::string("data ") + c);
}

TEST(Pipe, DataArrivedIsLevelTriggeredByDefaultAndOncePerSendWithEdge) {
    struct Case {
        VexoEventLoopEvent event;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {0, {"data a", "data b", "data c"}},
        // Edge: one call for the send, however much it left unread.
        {VexoEventLoopEventFlagEdge, {"data a"}},
        // Once: the subscription is gone after the first call.
        {VexoEventLoopEventFlagOnce, {"data a"}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.event);
        tamber_test_run([&] {
            LoopProbe probe;
            probe.loop = vexo_event_loop_alloc();
            PipeSideBundle pipe = pipe_alloc(64, 1);
            pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
            pipe_set_callback_context(pipe.bobs_side, &probe);
            pipe_set_data_arrived_callback(pipe.bobs_side, take_one_byte, c.event);
            pipe_send(pipe.alices_side, "abc", 3);
            stop_after(probe.loop, 10);
            EXPECT_EQ(probe.calls, c.calls);
            // Detaching after a one-shot delivery must not unsubscribe twice.
            pipe_detach_from_event_loop(pipe.bobs_side);
            pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
            vexo_event_loop_free(probe.loop);
        });
    }
}

TEST(Pipe, DataAlreadyBufferedIsReportedWhenTheCallbackIsSet) {
    tamber_test_run([] {
        LoopProbe probe;
        probe.loop = vexo_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        pipe_send(pipe.alices_side, "xy", 2);
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_data_arrived_callback(pipe.bobs_side, take_one_byte, 0);
        stop_after(probe.loop, 10);
        EXPECT_EQ(probe.drained, "xy");
        pipe_detach_from_event_loop(pipe.bobs_side);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        vexo_event_loop_free(probe.loop);
    });
}

TEST(Pipe, SpaceFreedFiresWhenTheReaderMakesRoom) {
    tamber_test_run([] {
        LoopProbe probe;
        probe.loop = vexo_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(8, 1);
        ASSERT_EQ(pipe_send(pipe.alices_side, "12345678", 8), 8u);
        pipe_attach_to_event_loop(pipe.alices_side, probe.loop);
        pipe_set_callback_context(pipe.alices_side, &probe);
        pipe_set_space_freed_callback(
            pipe.alices_side,
            [](PipeSide* side, void* context) {
                auto* probe = static_cast<LoopProbe*>(context);
                probe->calls.push_back("space " + std::to_string(pipe_spaces_available(side)) + " at " +
                                       std::to_string(vexo_get_tick()));
            },
            VexoEventLoopEventFlagEdge);
        Worker reader("Reader", [&] {
            vexo_delay_ms(20);
            char got[3];
            pipe_receive(pipe.bobs_side, got, 3);
        });
        stop_after(probe.loop, 50);
        reader.join();
        EXPECT_EQ(probe.calls, std::vector<std::string>{"space 3 at 21"});
        pipe_detach_from_event_loop(pipe.alices_side);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        vexo_event_loop_free(probe.loop);
    });
}

TEST(Pipe, NullCallbackSwitchesTheNotificationOff) {
    tamber_test_run([] {
        LoopProbe probe;
        probe.loop = vexo_event_loop_alloc();
        PipeSideBundle pipe = pipe_alloc(64, 1);
        pipe_attach_to_event_loop(pipe.bobs_side, probe.loop);
        pipe_set_callback_context(pipe.bobs_side, &probe);
        pipe_set_data_arrived_callback(pipe.bobs_side, take_one_byte, 0);
        pipe_set_data_arrived_callback(pipe.bobs_side, take_one_byte, VexoEventLoopEventFlagEdge); // replaces
        pipe_set_data_arrived_callback(pipe.bobs_side, nullptr, 0);
        pipe_send(pipe.alices_side, "abc", 3);
        stop_after(probe.loop, 10);
        EXPECT_TRUE(probe.calls.empty());
        EXPECT_EQ(pipe_bytes_available(pipe.bobs_side), 3u);
        pipe_detach_from_event_loop(pipe.bobs_side);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
        vexo_event_loop_free(probe.loop);
    });
}

TEST(Pipe, InstalledAsStdioCarriesPrintfAndGetchar) {
    tamber_test_run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        std::string echoed;
        Worker command("Command", [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            char line[6] = {};
            // A read waits for the full count, whatever time-out the caller gives.
            EXPECT_EQ(vexo_thread_stdin_read(line, 5, 0), 5u);
            vexo_thread_stdout_write("got ", 4);
            vexo_thread_stdout_write(line, 5);
            vexo_thread_stdout_write("\r\n", 2);
            vexo_thread_set_stdout_callback(nullptr, nullptr);
            vexo_thread_set_stdin_callback(nullptr, nullptr);
        });
        vexo_delay_ms(10);
        pipe_send(pipe.alices_side, "he", 2);
        vexo_delay_ms(10);
        pipe_send(pipe.alices_side, "llo", 3);
        command.join();
        char out[16] = {};
        size_t n = pipe_bytes_available(pipe.alices_side);
        ASSERT_LT(n, sizeof(out));
        pipe_receive(pipe.alices_side, out, n);
        EXPECT_EQ(std::string(out, n), "got hello\r\n");
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

using PipeDeathTest = ::testing::Test;

TEST(PipeDeathTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*misuse)(PipeSideBundle pipe, VexoEventLoop* loop);
    };
    const Case cases[] = {
        {"free while attached",
         [](PipeSideBundle pipe, VexoEventLoop* loop) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             pipe_free(pipe.alices_side);
         }},
        {"direction bit in a callback's event",
         [](PipeSideBundle pipe, VexoEventLoop* loop) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             pipe_set_data_arrived_callback(pipe.alices_side, take_one_byte, VexoEventLoopEventIn);
         }},
        {"callback on a detached side",
         [](PipeSideBundle pipe, VexoEventLoop*) { pipe_set_broken_callback(pipe.alices_side, nullptr, 0); }},
        {"attach twice",
         [](PipeSideBundle pipe, VexoEventLoop* loop) {
             pipe_attach_to_event_loop(pipe.alices_side, loop);
             pipe_attach_to_event_loop(pipe.alices_side, loop);
         }},
        {"attach to no loop", [](PipeSideBundle pipe, VexoEventLoop*) { pipe_attach_to_event_loop(pipe.alices_side, nullptr); }},
        {"detach a detached side", [](PipeSideBundle pipe, VexoEventLoop*) { pipe_detach_from_event_loop(pipe.bobs_side); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(tamber_test_run([&] { c.misuse(pipe_alloc(16, 1), vexo_event_loop_alloc()); }),
                    testing::ExitedWithCode(86), "vexo_check failed");
    }
}

} // namespace
