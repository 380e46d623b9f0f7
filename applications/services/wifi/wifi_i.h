// Inside the Wi-Fi service: the object, its events and its handlers (tests and the data path).
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercom/intercom.h"
#include "lwip/netif.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/primitives.h"
#include "vexo/core/pubsub.h"
#include "vexo/core/state.h"
#include "vexo_hal/nwp.h"
#include "wifi/wire.h"

typedef enum : uint8_t {
    WifiEventTypeRequestReceived = 0,
    WifiEventTypeScanFinished = 1,
    WifiEventTypeModuleStats = 2,
} WifiEventType;

typedef struct {
    WifiEventType type;
    union {
        WifiRequest request_received;
        struct {
            uint32_t status;
        } scan_finished;
        struct {
            uint8_t state_code;
            uint8_t reason_code;
        } module_stats;
    };
} WifiEvent;

struct Wifi {
    VexoEventLoop* event_loop;
    VexoMessageQueue* event_queue; // 3 WifiEvents: the only way work reaches the loop
    VexoEventLoopTimer* info_timer;
    VexoPubSub* event_pubsub;      // the record "wifi"
    IntercomChannel* intercom_ch_control;
    IntercomChannel* intercom_ch_data;
    VexoState* intercom_state; // the host link's IntercomStatus
    VexoSemaphore* tcpip_lock;
    VexoSemaphore* ipv6_ready_semaphore;
    struct netif netif;           // the local IP stack's interface (the data path's)
    uint32_t drop_count;          // frames from the host that the NWP refused
    uint32_t host_drop_count;     // frames for the host that it did not take (the radio's receive context)
    uint32_t response_drop_count; // responses and reports the host did not take (the service's thread)
    WifiBackendState state;
    bool scan_in_progress;
};

constexpr size_t WIFI_EVENT_QUEUE_LENGTH = 3;
constexpr uint32_t WIFI_INFO_PERIOD_MS = 15000;
// How long the control callback may wait for room in the queue: the receive thread's watchdog
// allows a callback 900 ms.
constexpr uint32_t WIFI_REQUEST_QUEUE_WAIT_MS = 500;

// How long a response or a link report may wait for the host: twice the intercom's transmit
// time-out, so a live link always frees the transmitter within it, and a stuck one has failed.
constexpr uint32_t WIFI_RESPONSE_WAIT_MS = 2000;

Wifi* wifi_alloc(void);
void wifi_set_state(Wifi* wifi, WifiBackendState state);
// Sends a response or a link report; one the host does not take in time is dropped and counted.
void wifi_send_response(Wifi* wifi, const WifiResponse* response);

typedef sl_status_t (*WifiRequestHandler)(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
sl_status_t wifi_init_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
sl_status_t wifi_scan_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
sl_status_t wifi_connect_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response);
sl_status_t wifi_disconnect_request_handler(Wifi* wifi, const WifiRequest* request, WifiResponse* response);

// Channel 1's receive callback (intercom receive thread).
void wifi_control_rx_callback(const void* data, size_t data_size, void* context);
