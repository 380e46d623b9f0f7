// A small TLS 1.3 client whose private key never reaches the host: `sign` gets the 130-byte
// CertificateVerify content and returns its signature (ECDSA P-256 over SHA-256 of the
// content, DER), which the co-processor makes over its TLS crypto channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host_link {

struct TlsClientConfig {
  std::string host;  // an IPv4 or IPv6 address, or a name
  uint16_t port = 0;
  std::vector<uint8_t> certificate_der;  // the client certificate (its key is the signer's)
  std::function<bool(const uint8_t* data, size_t size, std::vector<uint8_t>& signature)> sign;
  std::string ca_file;      // PEM trust anchors for the server; empty: the server is not checked
  std::string server_name;  // checked against the server's certificate when set
  uint32_t timeout_ms = 10000;  // connection, handshake, and the first bytes of the answer
  uint32_t quiet_ms = 300;      // the answer is complete after this long without more bytes
};

struct TlsClientResult {
  std::string protocol;      // "TLS1.3"
  std::string cipher_suite;
  std::string response;      // what the server sent until it closed or went quiet
  unsigned signatures = 0;   // times the signer was asked
};

// Connects, completes the handshake, sends `request`, and reads the answer (at most 64 KiB,
// until the server closes or goes quiet). False with a message in *error.
bool tls_client_exchange(const TlsClientConfig& config, const std::string& request, TlsClientResult* result,
                         std::string* error);

}  // namespace host_link
