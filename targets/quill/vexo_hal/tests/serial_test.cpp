// Serial ports: ownership and the log's port through serial control, and the port contract
// (polled transfers under flow control, asynchronous transfers of an exact count).
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/kernel.h"
#include "vexo/core/log.h"
#include "vexo/core/thread.h"
#include "vexo/kernel/kernel.h"
#include "vexo_hal/host_serial.h"
#include "vexo_hal/serial.h"

namespace {

std::list<std::function<void()>> bodies;

void start_thread(const char* name, std::function<void()> body) {
    bodies.push_back(std::move(body));
    VexoThread* thread = vexo_thread_alloc_ex(
        name, 4096,
        [](void* context) -> int32_t {
            (*static_cast<std::function<void()>*>(context))();
            return 0;
        },
        &bodies.back());
    vexo_thread_start(thread);
}

// Everything the peer has, without waiting.
std::string drain(VexoHalHostSerialPeer* peer) {
    std::string text;
    uint8_t buffer[512];
    while(size_t n = vexo_hal_host_serial_peer_read(peer, buffer, sizeof buffer, 0)) {
        text.append(reinterpret_cast<char*>(buffer), n);
    }
    return text;
}

// The host-link port, owned and set up as the intercom sets it up.
VexoHalSerialHandle* open_link_port() {
    VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUsart0);
    vexo_hal_serial_init(serial, 11250000);
    vexo_hal_serial_set_hw_flow_control(serial, VexoHalSerialHwFlowControlRtsCts);
    return serial;
}

void boot_serial() {
    bodies.clear();
    vexo_hal_host_serial_reset();
}

TEST(SerialControl, PortsHaveOneOwnerAtATime) {
    tamber_test_run([] {
        boot_serial();
        vexo_hal_serial_control_init();
        VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUart1);
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->id, VexoHalSerialIdUart1);
        EXPECT_TRUE(vexo_hal_serial_control_is_busy(VexoHalSerialIdUart1));
        EXPECT_FALSE(vexo_hal_serial_control_is_busy(VexoHalSerialIdUsart0));
        EXPECT_EQ(vexo_hal_serial_control_acquire(VexoHalSerialIdUart1), nullptr);
        vexo_hal_serial_control_release(serial);
        EXPECT_FALSE(vexo_hal_serial_control_is_busy(VexoHalSerialIdUart1));
        EXPECT_EQ(vexo_hal_serial_control_acquire(VexoHalSerialIdUart1), serial);
    });
}

TEST(SerialControl, TheLogLeavesItsPortWhileSomeoneOwnsIt) {
    std::string first, owned, resumed, detached;
    tamber_test_run([&] {
        boot_serial();
        VexoHalHostSerialPeer* peer = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUlpuart);
        vexo_hal_serial_control_init();
        vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, 230400);
        VEXO_LOG_I("Test", "one");
        first = drain(peer);

        VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUlpuart);
        ASSERT_NE(serial, nullptr);
        VEXO_LOG_I("Test", "two");
        owned = drain(peer);

        vexo_hal_serial_control_release(serial);
        VEXO_LOG_I("Test", "three");
        resumed = drain(peer);

        vexo_hal_serial_control_set_logging_config(VexoHalSerialIdMax, 230400);
        VEXO_LOG_I("Test", "four");
        detached = drain(peer);
    });
    EXPECT_NE(first.find("[I][Test] \x1b[0mone\r\n"), std::string::npos) << first;
    EXPECT_EQ(owned, "");
    EXPECT_NE(resumed.find("three\r\n"), std::string::npos) << resumed;
    EXPECT_EQ(resumed.find("two"), std::string::npos);
    EXPECT_EQ(detached, "");
}

TEST(SerialControl, LoggingConfigurationBeforeTheControlExistsDoesNothing) {
    tamber_test_run([] {
        boot_serial();
        // No control object yet: nothing happens.
        vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, 230400);
        vexo_hal_serial_control_init();
        EXPECT_FALSE(vexo_hal_serial_control_is_busy(VexoHalSerialIdUlpuart));
    });
}

TEST(SerialControlDeathTest, Misuse) {
    struct Case {
        const char* name;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"log rate above 4000000", [] { vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, 4000001); }},
        {"log rate below 9600", [] { vexo_hal_serial_control_set_logging_config(VexoHalSerialIdUlpuart, 9599); }},
        {"second control", [] { vexo_hal_serial_control_init(); }},
        {"port initialised twice",
         [] {
             VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUart1);
             vexo_hal_serial_init(serial, 115200);
             vexo_hal_serial_init(serial, 115200);
         }},
        {"release of a free port",
         [] {
             VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUart1);
             vexo_hal_serial_control_release(serial);
             vexo_hal_serial_control_release(serial);
         }},
        {"flow control value", [] {
             VexoHalSerialHandle* serial = open_link_port();
             vexo_hal_serial_set_hw_flow_control(serial, VexoHalSerialHwFlowControl(2));
         }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tamber_test_run([&] {
                        boot_serial();
                        vexo_hal_serial_control_init();
                        c.misuse();
                    }),
                    testing::ExitedWithCode(86), "vexo_check failed")
            << c.name;
    }
}

TEST(SerialControlDeathTest, InvalidPortId) {
    EXPECT_EXIT(tamber_test_run([] {
                    boot_serial();
                    VexoHalSerialHandle bogus{VexoHalSerialIdMax, true};
                    vexo_hal_serial_init(&bogus, 115200);
                }),
                testing::ExitedWithCode(86), "Invalid serial id");
}

TEST(SerialPort, BaudRates) {
    tamber_test_run([] {
        VexoHalSerialHandle handle{VexoHalSerialIdUsart0, true};
        const std::pair<uint32_t, bool> cases[] = {
            {9599, false}, {9600, true}, {230400, true}, {11250000, true}, {11250001, false},
        };
        for(auto [baud, supported] : cases) {
            EXPECT_EQ(vexo_hal_serial_is_baud_rate_supported(&handle, baud), supported) << baud;
        }
    });
}

// A firmware thread on the host-link port, a party on the other end.
class SerialPortTest : public testing::Test {
protected:
    void run(std::function<void()> firmware, const std::function<void()>& host) {
        tamber_test_run_party(
            [&] {
                boot_serial();
                peer = vexo_hal_host_serial_connect_peer(VexoHalSerialIdUsart0);
                vexo_hal_serial_control_init();
                start_thread("Port", std::move(firmware));
            },
            host);
    }
    VexoHalHostSerialPeer* peer = nullptr;
};

TEST_F(SerialPortTest, PolledTxIsHeldBackByThePeer) {
    const std::string message(100, 'x');
    size_t short_count = 0;
    uint32_t short_elapsed = 0;
    size_t full_count = 0;
    uint32_t full_done = 0;
    run(
        [&] {
            VexoHalSerialHandle* serial = open_link_port();
            const auto* data = reinterpret_cast<const uint8_t*>(message.data());
            uint32_t start = vexo_get_tick();
            short_count = vexo_hal_serial_tx(serial, data, message.size(), 20);
            short_elapsed = vexo_get_tick() - start;
            full_count = vexo_hal_serial_tx(serial, data + short_count, message.size() - short_count, VexoWaitForever);
            EXPECT_TRUE(vexo_hal_serial_tx_wait_complete(serial, 100));
            full_done = vexo_get_tick();
        },
        [&] {
            vexo_hal_host_serial_peer_set_capacity(peer, 0);
            kernel_task_delay(300);
            vexo_hal_host_serial_peer_set_capacity(peer, 4096);
            std::string got;
            while(got.size() < message.size()) {
                uint8_t buffer[256];
                size_t n = vexo_hal_host_serial_peer_read(peer, buffer, sizeof buffer, 1000);
                ASSERT_GT(n, 0u);
                got.append(reinterpret_cast<char*>(buffer), n);
            }
            EXPECT_EQ(got, message);
            kernel_task_delay(10);
        });
    // The transmit FIFO took what it could hold.
    EXPECT_EQ(short_count, 16u);
    EXPECT_GE(short_elapsed, 20u);
    EXPECT_LE(short_elapsed, 21u);
    EXPECT_EQ(full_count, message.size() - 16);
    EXPECT_GE(full_done, 300u);
}

TEST_F(SerialPortTest, ReceptionCompletesOnlyOnItsExactCount) {
    std::vector<uint8_t> buffer(1024);
    int events = 0;
    uint8_t first_byte = 0;
    run(
        [&] {
            VexoHalSerialHandle* serial = open_link_port();
            vexo_hal_serial_set_rx_callback(
                serial,
                [](VexoHalSerialHandle*, VexoHalSerialRxEvent event, void* context) {
                    EXPECT_EQ(event, VexoHalSerialRxEventData);
                    EXPECT_TRUE(kernel_in_isr());
                    ++*static_cast<int*>(context);
                },
                &events);
            // Bytes before a reception wait in the FIFO, and are the first of the next one.
            vexo_delay_ms(50);
            vexo_hal_serial_dma_rx_start(serial, buffer.data(), buffer.size());
        },
        [&] {
            std::vector<uint8_t> data(1024);
            for(size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i ^ 0x5A);
            // No reception runs yet: the FIFO fills and then holds the peer back.
            EXPECT_EQ(vexo_hal_host_serial_peer_write(peer, data.data(), 100, 10), 32u);
            EXPECT_EQ(vexo_hal_host_serial_peer_write(peer, data.data() + 32, 1023 - 32, 1000), 1023u - 32);
            kernel_task_delay(100);
            EXPECT_EQ(events, 0);
            EXPECT_EQ(vexo_hal_host_serial_peer_write(peer, data.data() + 1023, 1, 10), 1u);
            kernel_task_delay(10);
            EXPECT_EQ(events, 1);
            EXPECT_EQ(buffer, data);
            first_byte = buffer[0];
        });
    EXPECT_EQ(events, 1);
    EXPECT_EQ(first_byte, 0x5A);
}

TEST_F(SerialPortTest, TransmissionCompletesOnceWhenTheLastByteIsHandedOver) {
    std::vector<uint8_t> frame(1024);
    for(size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 3);
    int events = 0;
    run(
        [&] {
            VexoHalSerialHandle* serial = open_link_port();
            vexo_hal_serial_set_tx_callback(
                serial,
                [](VexoHalSerialHandle*, VexoHalSerialTxEvent event, void* context) {
                    EXPECT_EQ(event, VexoHalSerialTxEventComplete);
                    ++*static_cast<int*>(context);
                },
                &events);
            vexo_hal_serial_dma_tx(serial, frame.data(), frame.size());
        },
        [&] {
            vexo_hal_host_serial_peer_set_capacity(peer, 512);
            kernel_task_delay(500);
            // The peer holds the line: the last byte is not in the port yet.
            EXPECT_EQ(events, 0);
            std::vector<uint8_t> got;
            while(got.size() < frame.size()) {
                uint8_t buffer[300];
                size_t n = vexo_hal_host_serial_peer_read(peer, buffer, sizeof buffer, 1000);
                ASSERT_GT(n, 0u);
                got.insert(got.end(), buffer, buffer + n);
            }
            kernel_task_delay(10);
            EXPECT_EQ(got, frame);
        });
    EXPECT_EQ(events, 1);
}

TEST_F(SerialPortTest, LineRatePacesBothDirections) {
    // 115,200 baud: 11,520 bytes a second, so a frame takes about 89 ms each way.
    std::vector<uint8_t> frame(1024, 0xA5);
    std::vector<uint8_t> in(1024);
    uint32_t tx_done = 0;
    uint32_t rx_done = 0;
    run(
        [&] {
            VexoHalSerialHandle* serial = vexo_hal_serial_control_acquire(VexoHalSerialIdUsart0);
            vexo_hal_serial_init(serial, 115200);
            vexo_hal_serial_set_hw_flow_control(serial, VexoHalSerialHwFlowControlRtsCts);
            vexo_hal_serial_set_tx_callback(
                serial,
                [](VexoHalSerialHandle*, VexoHalSerialTxEvent, void* done) {
                    *static_cast<uint32_t*>(done) = vexo_get_tick();
                },
                &tx_done);
            vexo_hal_serial_set_rx_callback(
                serial,
                [](VexoHalSerialHandle*, VexoHalSerialRxEvent, void* done) {
                    *static_cast<uint32_t*>(done) = vexo_get_tick();
                },
                &rx_done);
            vexo_hal_serial_dma_rx_start(serial, in.data(), in.size());
            vexo_hal_serial_dma_tx(serial, frame.data(), frame.size());
        },
        [&] {
            vexo_hal_host_serial_set_line_rate(VexoHalSerialIdUsart0, true);
            std::vector<uint8_t> out(1024, 0x3C);
            EXPECT_EQ(vexo_hal_host_serial_peer_write(peer, out.data(), out.size(), 1000), out.size());
            uint32_t written = uint32_t(kernel_time());
            size_t got = 0;
            while(got < frame.size()) {
                uint8_t buffer[1024];
                size_t n = vexo_hal_host_serial_peer_read(peer, buffer, sizeof buffer, 1000);
                ASSERT_GT(n, 0u);
                got += n;
            }
            EXPECT_GE(written, 80u);
            EXPECT_LE(written, 92u);
            kernel_task_delay(10);
        });
    // The transfer ends when its last byte is in the FIFO, 16 bytes before the line is done.
    EXPECT_GE(tx_done, 80u);
    EXPECT_LE(tx_done, 92u);
    EXPECT_GE(rx_done, 80u);
    EXPECT_LE(rx_done, 92u);
    EXPECT_EQ(in, std::vector<uint8_t>(1024, 0x3C));
}

TEST(SerialPortDeathTest, TransferSizes) {
    struct Case {
        bool tx;
        size_t size;
    };
    const Case cases[] = {{true, 0}, {true, 1025}, {false, 0}, {false, 1025}};
    for(const Case& c : cases) {
        EXPECT_EXIT(tamber_test_run([&] {
                        boot_serial();
                        vexo_hal_serial_control_init();
                        static uint8_t buffer[2048];
                        VexoHalSerialHandle* serial = open_link_port();
                        if(c.tx) {
                            vexo_hal_serial_dma_tx(serial, buffer, c.size);
                        } else {
                            vexo_hal_serial_dma_rx_start(serial, buffer, c.size);
                        }
                    }),
                    testing::ExitedWithCode(86), "vexo_check failed")
            << (c.tx ? "tx " : "rx ") << c.size;
    }
}

} // namespace
