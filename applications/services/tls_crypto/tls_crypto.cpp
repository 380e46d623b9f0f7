// The TLS crypto server.
#include "tls_crypto/tls_crypto.h"

#include <cstring>

#include "intercom/intercom.h"
#include "tls_crypto/wire.h"
#include "vexo/core/check.h"
#include "vexo/core/event_loop.h"
#include "vexo/core/log.h"
#include "vexo/core/primitives.h"
#include "vexo/core/record.h"
#include "vexo_hal/crypto.h"

namespace {

constexpr const char* TAG = "TlsCryptoServer";
// How long the receive thread waits for the one-message queue: well inside the 900 ms the
// intercom watchdog gives a receive callback.
constexpr uint32_t QUEUE_WAIT_MS = 400;
constexpr uint32_t EVENT_SEND_ERRORS = 0x1;

// A request on its way to the service thread, with the refusals that came before it: their
// errors are answered first, so that the host gets its answers in the order it asked.
struct TlsCryptoQueued {
    uint32_t errors_before;
    TlsCryptoMessageGeneric message;
};

struct TlsCryptoServer {
    Intercom* intercom;
    IntercomChannel* intercom_ch;
    VexoEventLoop* event_loop;
    VexoMessageQueue* command_queue;
    // Under the lock: requests handed to the queue and not answered yet, and the refusals
    // since the last one handed over. The service thread answers those refusals once nothing
    // handed over before them is left, or with the next request.
    VexoMutex* order_lock;
    uint32_t in_flight;
    uint32_t refused;
    TlsCryptoQueued request; // the one being served
    TlsCryptoMessageGeneric response;
};

TlsCryptoServer server{};

void send(TlsCryptoServer* s, TlsCryptoCmd type, const uint8_t* data, size_t size, uint8_t slot) {
    s->response.header = tls_crypto_header(type, uint32_t(size), slot);
    if(size) memcpy(s->response.data, data, size);
    size_t total = sizeof(TlsCryptoMessageHeader) + size;
    if(intercom_tx(s->intercom_ch, &s->response, total, VexoWaitForever) != total) vexo_crash("Failed to send data");
}

void send_error(TlsCryptoServer* s) {
    send(s, TlsCryptoError, nullptr, 0, 0);
}

// Receive thread. Errors for `count` refusals, after whatever was handed over before them.
void refuse(TlsCryptoServer* s, uint32_t count) {
    VexoMutexGuard guard(s->order_lock);
    s->refused += count;
    if(s->in_flight == 0) vexo_event_loop_set_custom_event(s->event_loop, EVENT_SEND_ERRORS);
}

// Receive thread: check, copy, hand over; a refusal is answered by the service thread.
void on_frame(const void* data, size_t data_size, void* context) {
    auto* s = static_cast<TlsCryptoServer*>(context);
    TlsCryptoMessageHeader header;
    const uint8_t* body = nullptr;
    if(!tls_crypto_parse(static_cast<const uint8_t*>(data), data_size, &header, &body)) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Malformed request of %zu bytes refused", data_size);
        refuse(s, 1);
        return;
    }
    TlsCryptoQueued queued{};
    memcpy(&queued.message, data, data_size);
    {
        VexoMutexGuard guard(s->order_lock);
        queued.errors_before = s->refused;
        s->refused = 0;
        s->in_flight++;
    }
    if(vexo_message_queue_put(s->command_queue, &queued, QUEUE_WAIT_MS) != VexoStatusOk) {
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Busy, request refused");
        {
            VexoMutexGuard guard(s->order_lock);
            s->in_flight--;
        }
        refuse(s, queued.errors_before + 1);
    }
    memset(&queued, 0, sizeof(queued));
}

void send_errors(TlsCryptoServer* s, uint32_t count) {
    for(; count > 0; count--) send_error(s);
}

// Service thread: the refusals that nothing handed over is left ahead of.
uint32_t take_trailing_refusals(TlsCryptoServer* s) {
    VexoMutexGuard guard(s->order_lock);
    uint32_t count = s->in_flight == 0 ? s->refused : 0;
    s->refused -= count;
    return count;
}

bool slot_ok(uint8_t slot) {
    return slot < TLS_CRYPTO_KEY_SLOTS;
}

void sign(TlsCryptoServer* s, uint8_t slot, const uint8_t* data, uint32_t size) {
    bool ok = false;
    uint8_t signature[TLS_CRYPTO_SIGNATURE_MAX];
    size_t signature_size = sizeof(signature);
    if(slot_ok(slot)) {
        VexoHalCryptoKey* key = vexo_hal_crypto_storage_alloc(VexoHalCryptoPartitionMain);
        if(vexo_hal_crypto_storage_read(key, VexoHalCryptoKeyTypeEcdsaPriv256, TLS_CRYPTO_KEY_ID_BASE + slot) ==
               VexoHalCryptoStatusOk &&
           key->header.size == 32) {
            // A key provisioned with the Wrap flag is stored wrapped; the engine unwraps it.
            bool wrapped = key->header.flags != VexoHalCryptoKeyFlagNone && (key->header.flags & VexoHalCryptoKeyFlagWrap);
            VexoHalCryptoEcdsa* ecdsa = vexo_hal_crypto_ecdsa_sign_init(
                VexoHalCryptoEcdsaModeSha256, key->data, 32,
                wrapped ? VexoHalCryptoWrappingModeOn : VexoHalCryptoWrappingModeOff);
            if(ecdsa) {
                ok = vexo_hal_crypto_ecdsa_sign(ecdsa, data, uint16_t(size), signature, &signature_size);
                vexo_hal_crypto_ecdsa_deinit(ecdsa);
            }
        }
        vexo_hal_crypto_storage_free(key);
    }
    if(!ok) {
        vexo_log_print_format(VexoLogLevelError, TAG, "Sign error");
        send_error(s);
        return;
    }
    vexo_log_print_format(VexoLogLevelDebug, TAG, "Sign done");
    send(s, TlsCryptoSignResponse, signature, signature_size, slot);
}

void get_cert(TlsCryptoServer* s, uint8_t slot) {
    bool ok = false;
    VexoHalCryptoKey* cert = vexo_hal_crypto_storage_alloc(VexoHalCryptoPartitionMain);
    if(slot_ok(slot) && vexo_hal_crypto_storage_read(cert, VexoHalCryptoKeyTypeCrtDerEcdsa256,
                                                     TLS_CRYPTO_KEY_ID_BASE + slot) == VexoHalCryptoStatusOk) {
        ok = cert->header.size <= TLS_CRYPTO_DATA_MAX;
    }
    if(ok) {
        send(s, TlsCryptoCertResponse, cert->data, cert->header.size, slot);
    } else {
        vexo_log_print_format(VexoLogLevelError, TAG, "Get cert error");
        send_error(s);
    }
    vexo_hal_crypto_storage_free(cert);
}

void on_request(VexoEventLoopObject*, void* context) {
    auto* s = static_cast<TlsCryptoServer*>(context);
    if(vexo_message_queue_get(s->command_queue, &s->request, 0) != VexoStatusOk) return;
    send_errors(s, s->request.errors_before);
    const TlsCryptoMessageGeneric& request = s->request.message;
    TlsCryptoMessageHeader header;
    const uint8_t* data = nullptr;
    // Checked on the way in; read again here from the copy.
    vexo_check(tls_crypto_parse(reinterpret_cast<const uint8_t*>(&request),
                                sizeof(TlsCryptoMessageHeader) + tls_crypto_le32(request.header.data_size), &header,
                                &data));
    switch(header.type) {
    case TlsCryptoSignRequest:
        sign(s, header.key_slot, data, header.data_size);
        break;
    case TlsCryptoCertRequest:
        get_cert(s, header.key_slot);
        break;
    default:
        vexo_log_print_format(VexoLogLevelWarn, TAG, "Request type %lu ignored", (unsigned long)header.type);
        break;
    }
    memset(&s->request, 0, sizeof(s->request));
    {
        VexoMutexGuard guard(s->order_lock);
        s->in_flight--;
    }
    send_errors(s, take_trailing_refusals(s));
}

void on_custom_event(uint32_t events, void* context) {
    auto* s = static_cast<TlsCryptoServer*>(context);
    if(events & EVENT_SEND_ERRORS) send_errors(s, take_trailing_refusals(s));
}

} // namespace

int32_t tls_crypto_server_init(void*) {
    TlsCryptoServer* s = &server;
    s->event_loop = vexo_event_loop_alloc();
    s->command_queue = vexo_message_queue_alloc(1, sizeof(TlsCryptoQueued));
    s->order_lock = vexo_mutex_alloc(VexoMutexTypeNormal);
    vexo_event_loop_subscribe_message_queue(s->event_loop, s->command_queue, VexoEventLoopEventIn, on_request, s);
    vexo_event_loop_set_custom_event_callback(s->event_loop, on_custom_event, s);
    s->intercom = static_cast<Intercom*>(vexo_record_open("intercom"));
    s->intercom_ch = intercom_channel_open(s->intercom, IntercomChannelIdTlsCrypto, on_frame, s);
    vexo_log_print_format(VexoLogLevelInfo, TAG, "Start");
    vexo_event_loop_run(s->event_loop);
    vexo_crash("TlsCryptoServer loop returned");
}
