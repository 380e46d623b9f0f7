// The TLS client: GnuTLS with an external private key.
//
// GnuTLS hashes the data of an ECDSA signature itself and hands an external key only the
// digest, while the co-processor takes the data and hashes it. So the client keeps the
// handshake's transcript, rebuilds the 130-byte TLS 1.3 CertificateVerify content, checks that
// it hashes to the very digest GnuTLS asks to sign, and has the co-processor sign the content.
#include "host_link/tls_client.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace host_link {

namespace {

// Reading the answer stops once the response has reached this many bytes.
constexpr size_t kResponseMax = 64 * 1024;
// TLS 1.3 only: its CertificateVerify hands the whole content to the signer, which hashes it.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

// The content is 64 spaces (0x20), then the context string with its terminating zero (33
// characters + 1 = 34 bytes), then the transcript hash: 64 + 34 + 32 = 130 bytes with SHA-256.
constexpr size_t kContentPad = 64;
constexpr char kClientContext[] = "TLS 1.3, client CertificateVerify";
// Hook message types at or above this value are not handshake messages and stay out of the
// transcript.
constexpr unsigned kNotHandshake = 254;  // the ChangeCipherSpec pseudo message

// Shared by the key callbacks, which get it as userdata, and the handshake hook, which gets it as
// the session pointer; it must outlive the key and the session.
struct Signer {
  const TlsClientConfig* config;
  unsigned calls = 0;
  gnutls_session_t session = nullptr;
  std::vector<std::vector<uint8_t>> transcript;  // handshake messages, with their headers, in order
};

bool is_p256_sha256(gnutls_sign_algorithm_t algo) {
  return algo == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 || algo == GNUTLS_SIGN_ECDSA_SHA256;
}


bool sha256(const std::vector<uint8_t>& data, uint8_t out[32]) {
  return gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out) == 0;
}

// Every handshake message, either way, as the transcript hash takes it.
int on_handshake_message(gnutls_session_t session, unsigned type, unsigned, unsigned, const gnutls_datum_t* msg) {
  auto* signer = static_cast<Signer*>(gnutls_session_get_ptr(session));
  if (!signer || type >= kNotHandshake || !msg) return 0;
  // Puts back the 4-byte handshake header: the type, then the body length as 24 bits big-endian,
  // e.g. a 300-byte body gives 00 01 2c.
  std::vector<uint8_t> message = {uint8_t(type), uint8_t(msg->size >> 16), uint8_t(msg->size >> 8), uint8_t(msg->size)};
  message.insert(message.end(), msg->data, msg->data + msg->size);
  signer->transcript.push_back(std::move(message));
  return 0;
}

// The CertificateVerify content over the transcript so far, if it hashes to `digest`. The
// transcript is hashed with the cipher suite's hash: 130 bytes of content with SHA-256 suites,
// 146 with SHA-384.
bool rebuild_content(const Signer& signer, const gnutls_datum_t* digest, std::vector<uint8_t>& content) {
  // The messages are concatenated in the order the hook saw them and hashed with the suite's PRF
  // hash, as the transcript hash is defined.
  std::vector<uint8_t> all;
  for (const auto& m : signer.transcript) all.insert(all.end(), m.begin(), m.end());
  const gnutls_digest_algorithm_t suite_hash = gnutls_prf_hash_get(signer.session);
  const unsigned hash_size = gnutls_hash_get_len(suite_hash);
  uint8_t transcript_hash[64];
  // The 64-byte buffer fits digests up to SHA-512; a zero or larger size fails.
  if (hash_size == 0 || hash_size > sizeof transcript_hash ||
      gnutls_hash_fast(suite_hash, all.data(), all.size(), transcript_hash) != 0) {
    return false;
  }
  content.assign(kContentPad, 0x20);
  content.insert(content.end(), kClientContext, kClientContext + sizeof(kClientContext));  // with its zero
  content.insert(content.end(), transcript_hash, transcript_hash + hash_size);
  uint8_t check[32];
  // Accepted only if the content's SHA-256 equals the 32-byte digest GnuTLS asked to sign;
  // otherwise the rebuilt transcript is not the one GnuTLS hashed, and signing it would give a
  // signature the server rejects.
  return digest->size == sizeof check && sha256(content, check) && std::memcmp(check, digest->data, sizeof check) == 0;
}

int reply(const std::vector<uint8_t>& der, gnutls_datum_t* signature) {
  // gnutls_malloc, because GnuTLS frees the signature it is handed.
  signature->data = static_cast<unsigned char*>(gnutls_malloc(der.size()));
  if (!signature->data) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(signature->data, der.data(), der.size());
  signature->size = unsigned(der.size());
  return 0;
}

// Used when GnuTLS passes the data itself; it goes to the co-processor unchanged.
int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* data,
              gnutls_datum_t* signature) {
  auto* signer = static_cast<Signer*>(userdata);
  if (!is_p256_sha256(algo)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  std::vector<uint8_t> der;
  // Counts every request to the signer, failed ones too; it becomes TlsClientResult::signatures.
  ++signer->calls;
  if (!signer->config->sign(data->data, data->size, der) || der.empty()) return GNUTLS_E_PK_SIGN_FAILED;
  return reply(der, signature);
}

// Used when GnuTLS passes only a digest: the content is rebuilt from the transcript and the
// co-processor signs that, hashing it itself.
int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* digest,
              gnutls_datum_t* signature) {
  auto* signer = static_cast<Signer*>(userdata);
  if (!is_p256_sha256(algo)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  std::vector<uint8_t> content;
  if (!rebuild_content(*signer, digest, content)) return GNUTLS_E_PK_SIGN_FAILED;
  std::vector<uint8_t> der;
  ++signer->calls;
  if (!signer->config->sign(content.data(), content.size(), der) || der.empty()) return GNUTLS_E_PK_SIGN_FAILED;
  return reply(der, signature);
}

// Answers GnuTLS's queries about the external key: ECDSA, 256 bits, P-256 with SHA-256 by default,
// and 1 only for the ECDSA-with-SHA-256 algorithms; any other query gets -1.
int key_info(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_ECDSA;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
    return is_p256_sha256(gnutls_sign_algorithm_t(GNUTLS_FLAGS_TO_SIGN_ALGO(flags))) ? 1 : 0;
  }
  return -1;
}

// Tries each resolved address in turn until one connects; fd < 0 keeps the loop going. The
// descriptor returned stays non-blocking.
int connect_tcp(const std::string& host, uint16_t port, uint32_t timeout_ms, std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (r != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(r);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    pollfd p{fd, POLLOUT, 0};
    // so_error starts as connect's errno; if the connection is in progress and poll reports
    // writable within timeout_ms, SO_ERROR replaces it with the outcome, 0 on success.
    int so_error = errno;
    if (errno == EINPROGRESS && poll(&p, 1, int(timeout_ms)) == 1) {
      socklen_t len = sizeof so_error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    }
    // A value still at EINPROGRESS means poll timed out; any other nonzero value is a failed
    // connection. Either way this address is dropped and the next one tried.
    if (so_error != 0 && so_error != EINPROGRESS) {
      *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(so_error);
      close(fd);
      fd = -1;
    } else if (so_error == EINPROGRESS) {
      *error = "no connection to " + host + ":" + std::to_string(port) + " in time";
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The destructor releases the session before the credentials it uses, and the socket last.
struct Session {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_session_t session = nullptr;
  int fd = -1;
  ~Session() {
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) close(fd);
  }
};

bool fail(std::string* error, const std::string& what, int code) {
  if (error) *error = what + ": " + gnutls_strerror(code);
  return false;
}

}  // namespace

bool tls_client_exchange(const TlsClientConfig& config, const std::string& request, TlsClientResult* result,
                         std::string* error) {
  std::string message;
  // connect_tcp writes *error without a null check, so a local string takes it when the caller
  // passes none.
  if (!error) error = &message;
  Signer signer{&config, 0, nullptr, {}};
  // Declared after signer, so destroyed first: the session and the key held by the credentials go
  // before the Signer they point at.
  Session s;
  int r = gnutls_certificate_allocate_credentials(&s.credentials);
  if (r < 0) return fail(error, "credentials", r);
  if (!config.ca_file.empty()) {
    r = gnutls_certificate_set_x509_trust_file(s.credentials, config.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The call returns how many certificates it loaded; 0 counts as a file error, so a file
    // without certificates fails.
    if (r <= 0) return fail(error, "cannot load trust anchors from " + config.ca_file, r < 0 ? r : GNUTLS_E_FILE_ERROR);
  }
  // The certificate and the external key go into the credentials, which then own them.
  gnutls_pcert_st pcert;
  gnutls_datum_t der{const_cast<unsigned char*>(config.certificate_der.data()), unsigned(config.certificate_der.size())};
  r = gnutls_pcert_import_x509_raw(&pcert, &der, GNUTLS_X509_FMT_DER, 0);
  if (r < 0) return fail(error, "the client certificate", r);
  // A trial signature over arbitrary data cannot be rebuilt as a handshake's content: the
  // pairing of key and certificate is the co-processor's, checked when it was provisioned.
  gnutls_certificate_set_flags(s.credentials, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  gnutls_privkey_t key = nullptr;
  r = gnutls_privkey_init(&key);
  if (r >= 0) r = gnutls_privkey_import_ext4(key, &signer, sign_data, sign_hash, nullptr, nullptr, key_info, 0);
  // Once this succeeds the credentials own pcert and key; they are freed here only on failure.
  if (r >= 0) r = gnutls_certificate_set_key(s.credentials, nullptr, 0, &pcert, 1, key);
  if (r < 0) {
    if (key) gnutls_privkey_deinit(key);
    gnutls_pcert_deinit(&pcert);
    return fail(error, "the co-processor's key", r);
  }

  r = gnutls_init(&s.session, GNUTLS_CLIENT);
  if (r < 0) return fail(error, "session", r);
  // The hook finds the Signer through the session pointer, and rebuild_content needs
  // signer.session for the suite's hash; both are set before the handshake starts.
  gnutls_session_set_ptr(s.session, &signer);
  signer.session = s.session;
  gnutls_handshake_set_hook_function(s.session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST, on_handshake_message);
  const char* where = nullptr;
  r = gnutls_priority_set_direct(s.session, kPriorities, &where);
  if (r >= 0) r = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, s.credentials);
  if (r < 0) return fail(error, "session settings", r);
  if (!config.server_name.empty()) {
    gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, config.server_name.data(), config.server_name.size());
  }
  if (!config.ca_file.empty()) {
    // Verification is on only with trust anchors; without server_name the chain is checked but no
    // host name.
    gnutls_session_set_verify_cert(s.session, config.server_name.empty() ? nullptr : config.server_name.c_str(), 0);
  }

  s.fd = connect_tcp(config.host, config.port, config.timeout_ms, error);
  if (s.fd < 0) return false;
  gnutls_transport_set_int(s.session, s.fd);
  gnutls_handshake_set_timeout(s.session, config.timeout_ms);
  gnutls_record_set_timeout(s.session, config.timeout_ms);
  // Non-fatal codes such as GNUTLS_E_AGAIN are retried; the handshake time-out bounds the wait.
  do {
    r = gnutls_handshake(s.session);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  if (r < 0) return fail(error, "handshake", r);

  TlsClientResult out;
  char* description = gnutls_session_get_desc(s.session);
  out.protocol = gnutls_protocol_get_name(gnutls_protocol_get_version(s.session));
  out.cipher_suite = description ? description : "";
  gnutls_free(description);

  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = gnutls_record_send(s.session, request.data() + sent, request.size() - sent);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return fail(error, "send", int(n));
    sent += size_t(n);
  }
  char buffer[4096];
  while (out.response.size() < kResponseMax) {
    const ssize_t n = gnutls_record_recv(s.session, buffer, sizeof buffer);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;  // closed, timed out, or reset: the answer is what came
    out.response.append(buffer, size_t(n));
    // After the first bytes the record time-out drops to quiet_ms, so the answer ends once the
    // server pauses that long.
    gnutls_record_set_timeout(s.session, config.quiet_ms);
  }
  // Sends close_notify without waiting for the server's, since the answer has already been read.
  gnutls_bye(s.session, GNUTLS_SHUT_WR);
  out.signatures = signer.calls;
  if (result) *result = std::move(out);
  return true;
}

}  // namespace host_link
