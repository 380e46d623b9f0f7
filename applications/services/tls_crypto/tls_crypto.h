// The TLS crypto server: signs with a device key kept in the NWP's key storage and hands out
// the matching certificate, on intercom channel 7, so the host's TLS never holds the key.
// Two slots; slot s uses the records of id 0x10 + s in the main partition.
#pragma once

#include <cstdint>

// The service body, "TlsCryptoServer": never returns.
int32_t tls_crypto_server_init(void* context);
