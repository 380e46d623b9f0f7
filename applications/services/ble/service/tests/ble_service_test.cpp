// A GATT service object on its own: frame intake when the processing queue is full, and the
// characteristics' value rules.
#include "ble/service/ble_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/harness.h"

namespace {

std::vector<uint8_t> frame_with_result_false(uint16_t index) {
    BleIntercomFrameHeader header{};
    header.source = BleIntercomFrameSourceService;
    header.frame_type = BleIntercomFrameTypeRequest;
    header.command = BleServiceCommandInit;
    header.service_index = ble_wire_le16(index);
    header.result = false; // recorded as an error, never answered: no channel needed
    std::vector<uint8_t> bytes(sizeof(header));
    memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// A frame whose service finds the queue full is not lost: it waits for the next turn.
TEST(BleService, AFrameThatFindsTheQueueFullIsProcessedLater) {
    tamber_test_run([] {
        VexoMessageQueue* queue = vexo_message_queue_alloc(1, sizeof(BleServiceObject*));
        BleServiceObject* first = ble_service_alloc(&ble_service_config_battery, queue, nullptr);
        BleServiceObject* second = ble_service_alloc(&ble_service_config_hm10_uart, queue, nullptr);
        const std::vector<uint8_t> a = frame_with_result_false(BleServiceIndexBattery);
        const std::vector<uint8_t> b = frame_with_result_false(BleServiceIndexHm10Uart);
        ble_service_process_mailbox(first, a.data(), a.size());
        EXPECT_FALSE(ble_service_is_stranded(first));
        ble_service_process_mailbox(second, b.data(), b.size());
        EXPECT_TRUE(ble_service_is_stranded(second));

        BleServiceObject* queued = nullptr;
        ASSERT_EQ(vexo_message_queue_get(queue, &queued, 0), VexoStatusOk);
        EXPECT_EQ(queued, first);
        (void)ble_service_process(queued);
        EXPECT_STREQ(ble_service_get_error(first), "Error, frame_type: 1, cmd: 1,");
        (void)ble_service_process(second);
        EXPECT_FALSE(ble_service_is_stranded(second));
        EXPECT_STREQ(ble_service_get_error(second), "Error, frame_type: 1, cmd: 1,");
        // Its frame lock was given back: the service takes the next frame.
        ble_service_process_mailbox(second, b.data(), b.size());
        EXPECT_FALSE(ble_service_is_stranded(second));
        ble_service_free(first);
        ble_service_free(second);
        vexo_message_queue_free(queue);
    });
}

TEST(BleService, ValuesKeepTheirCharacteristicsSize) {
    tamber_test_run([] {
        VexoMessageQueue* queue = vexo_message_queue_alloc(5, sizeof(BleServiceObject*));
        BleServiceObject* info = ble_service_alloc(&ble_service_config_device_info, queue, nullptr);
        BleServiceObject* battery = ble_service_alloc(&ble_service_config_battery, queue, nullptr);
        BleCharacteristicObject* serial = ble_service_get_characteristic(info, 0);
        BleCharacteristicObject* level = ble_service_get_characteristic(battery, 0);
        const uint8_t bytes[256] = {1, 2, 3, 4};
        struct Case {
            const char* what;
            BleCharacteristicObject* characteristic;
            size_t size;
            bool taken;
        };
        const Case cases[] = {
            {"fixed: its size", level, 1, true},
            {"fixed: one byte more", level, 2, false},
            {"fixed: empty", level, 0, false},
            {"variable: the first value sets the size", serial, 3, true},
            {"variable: longer than the first", serial, 4, false},
            {"variable: shorter", serial, 2, true},
            {"variable: empty", serial, 0, false},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(ble_characteristic_set_data(c.characteristic, bytes, c.size), c.taken) << c.what;
        }
        size_t size = 0;
        ble_characteristic_get_data(serial, &size);
        EXPECT_EQ(size, 2u);
        EXPECT_FALSE(ble_characteristic_is_modified(serial)) << "the host's values are not news for the host";
        EXPECT_TRUE(ble_characteristic_set_data_from_remote(serial, bytes, 1));
        EXPECT_TRUE(ble_characteristic_set_data(serial, bytes, 3));
        EXPECT_TRUE(ble_characteristic_is_modified(serial)) << "a peer's write stays to be reported";
        BleCharacteristicObject* fresh = ble_service_get_characteristic(info, 1);
        EXPECT_FALSE(ble_characteristic_set_data(fresh, bytes, 256)) << "no value is longer than 255 bytes";
        EXPECT_TRUE(ble_characteristic_set_data(fresh, bytes, 255));
        ble_service_free(info);
        ble_service_free(battery);
        vexo_message_queue_free(queue);
    });
}

} // namespace
