// tamber-host tls: the device certificate, signatures, and a TLS connection whose client
// signature the co-processor makes.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "keys_tls.h"
#include "host_link/tls_client.h"
#include "host_link/tls_crypto_client.h"
#include "tls_crypto/wire.h"

using namespace host_link;

namespace {

// Implements the tls operands against the co-processor's TLS crypto channel: tls_command checks
// the operand shape, opens one TlsCryptoClient on the link and dispatches to cert, sign or
// connect. cert fetches a slot's DER certificate and prints it as PEM through GnuTLS. sign sends a
// whole file's bytes to the co-processor and prints or writes the signature. connect gives
// tls_client_exchange the slot's certificate and a signing callback, so the handshake's client
// signature comes from the co-processor. Usage errors return 2, device or file failures 1, success
// 0.
constexpr const char* kUsage =
    "usage: tls cert SLOT | tls sign SLOT FILE [--out FILE] | tls connect HOST PORT SLOT [--ca FILE] [--name NAME] "
    "[--send TEXT]";

// Lower-case hex, two digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and an empty
// vector gives an empty string.
std::string hex_text(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Accepts exactly one digit below TLS_CRYPTO_KEY_SLOTS; "12", "" or "-1" fail on the size check
// alone, and slot is written only on success.
bool parse_slot(const std::string& text, uint8_t& slot) {
  if (text.size() != 1 || text[0] < '0' || text[0] >= char('0' + TLS_CRYPTO_KEY_SLOTS)) {
    tamber_host_note("a slot is 0 or 1, not " + text);
    return false;
  }
  slot = uint8_t(text[0] - '0');
  return true;
}

// Importing the DER into a GnuTLS certificate object both checks that it parses as X.509 and lets
// export2 produce the PEM text. pem is left untouched unless both steps succeed.
bool to_pem(const std::vector<uint8_t>& der, std::string& pem) {
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  // The datum type takes a non-const pointer and an unsigned length, hence the cast.
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), unsigned(der.size())};
  // Zero-initialised so the unconditional gnutls_free below is also given a null pointer on the
  // failure path.
  gnutls_datum_t out{};
  const bool ok = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) >= 0 &&
                  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out) >= 0;
  if (ok) pem.assign(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  return ok;
}

// Prints the slot's certificate as PEM on stdout, or notes why not and returns 1: either the
// co-processor refused, with its result name shown, or the bytes did not parse as a certificate.
int cert(TlsCryptoClient& client, uint8_t slot) {
  std::vector<uint8_t> der;
  const TlsCryptoResult r = client.certificate(slot, der);
  if (r != TlsCryptoResult::Ok) {
    tamber_host_note("no certificate from slot " + std::to_string(slot) + ": " + tls_crypto_result_name(r));
    return 1;
  }
  std::string pem;
  if (!to_pem(der, pem)) {
    tamber_host_note("slot " + std::to_string(slot) + " holds no valid X.509 certificate");
    return 1;
  }
  std::fputs(pem.c_str(), stdout);
  return 0;
}

// Reads the whole file and rejects it before any device traffic if it exceeds TLS_CRYPTO_DATA_MAX,
// then has the co-processor sign exactly those bytes. With out_path the raw signature bytes are
// written to it; otherwise one hex line goes to stdout.
int sign(TlsCryptoClient& client, uint8_t slot, const std::string& path, const std::string& out_path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    tamber_host_note("cannot read " + path);
    return 1;
  }
  // istreambuf_iterator reads bytes verbatim, newlines and zero bytes included; an empty file
  // gives an empty vector that is still sent for signing.
  std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (data.size() > TLS_CRYPTO_DATA_MAX) {
    tamber_host_note(path + " has " + std::to_string(data.size()) + " bytes; the co-processor signs at most " +
                     std::to_string(TLS_CRYPTO_DATA_MAX));
    return 1;
  }
  std::vector<uint8_t> signature;
  const TlsCryptoResult r = client.sign(slot, data.data(), data.size(), signature);
  if (r != TlsCryptoResult::Ok) {
    tamber_host_note("no signature from slot " + std::to_string(slot) + ": " + tls_crypto_result_name(r));
    return 1;
  }
  if (!out_path.empty()) {
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(signature.data()), std::streamsize(signature.size()));
    // A stream that failed to open also fails the write, so this one check covers both an unopened
    // file and a failed write.
    if (!out) {
      tamber_host_note("cannot write " + out_path);
      return 1;
    }
  } else {
    std::printf("%s\n", hex_text(signature).c_str());
  }
  return 0;
}

// Expects connect HOST PORT SLOT followed by flag/value pairs; a flag without a value, or an
// unknown flag, is a usage error (2). The certificate is fetched before connecting. The sign
// lambda captures client and slot by reference; both outlive config, which is local to this call.
int connect(TlsCryptoClient& client, const std::vector<std::string>& args) {
  if (args.size() < 4) {
    tamber_host_note(kUsage);
    return 2;
  }
  TlsClientConfig config;
  config.host = args[1];
  // strtoul yields 0 for text without leading digits, which the port == 0 test rejects; values
  // above 65535 are rejected too, before the narrowing cast.
  const unsigned long port = std::strtoul(args[2].c_str(), nullptr, 10);
  uint8_t slot = 0;
  if (port == 0 || port > 65535 || !parse_slot(args[3], slot)) {
    tamber_host_note(kUsage);
    return 2;
  }
  config.port = uint16_t(port);
  // Default request line; --send replaces it, and a newline is appended to the given text.
  std::string request = "hello from the co-processor's key\n";
  for (size_t i = 4; i < args.size(); ++i) {
    if (i + 1 >= args.size()) {
      tamber_host_note(kUsage);
      return 2;
    }
    if (args[i] == "--ca") {
      config.ca_file = args[++i];
    } else if (args[i] == "--name") {
      config.server_name = args[++i];
    } else if (args[i] == "--send") {
      request = args[++i] + "\n";
    } else {
      tamber_host_note(kUsage);
      return 2;
    }
  }
  if (config.ca_file.empty()) tamber_host_note("warning: without --ca the server is not authenticated");
  const TlsCryptoResult r = client.certificate(slot, config.certificate_der);
  if (r != TlsCryptoResult::Ok) {
    tamber_host_note("no certificate from slot " + std::to_string(slot) + ": " + tls_crypto_result_name(r));
    return 1;
  }
  // Forwards each signing request to the co-processor's slot. A failure is noted here and returned
  // as false so the exchange can fail.
  config.sign = [&](const uint8_t* data, size_t size, std::vector<uint8_t>& signature) {
    const TlsCryptoResult s = client.sign(slot, data, size, signature);
    if (s != TlsCryptoResult::Ok) tamber_host_note(std::string("signature: ") + tls_crypto_result_name(s));
    return s == TlsCryptoResult::Ok;
  };
  TlsClientResult result;
  std::string error;
  if (!tls_client_exchange(config, request, &result, &error)) {
    tamber_host_note("tls connect: " + error);
    return 1;
  }
  tamber_host_note("connected: " + result.cipher_suite + ", client signature made by the co-processor (" +
                   std::to_string(result.signatures) + ")");
  std::fwrite(result.response.data(), 1, result.response.size(), stdout);
  return 0;
}

}  // namespace

// Checks operand shapes before opening the crypto channel, so a usage error costs no link traffic:
// cert needs exactly a slot, and sign needs a slot and a file with an optional --out FILE (3 or 5
// operands). connect's own arguments are checked inside connect, after the channel is open.
int tls_command(Link& link, const std::vector<std::string>& operands) {
  uint8_t slot = 0;
  const bool ok = !operands.empty() &&
                  ((operands[0] == "cert" && operands.size() == 2 && parse_slot(operands[1], slot)) ||
                   (operands[0] == "sign" && (operands.size() == 3 || (operands.size() == 5 && operands[3] == "--out")) &&
                    parse_slot(operands[1], slot)) ||
                   operands[0] == "connect");
  if (!ok) {
    tamber_host_note(kUsage);
    return 2;
  }
  TlsCryptoClient client(link);
  std::string error;
  if (!client.open(kTlsCryptoTimeoutMs, &error)) {
    tamber_host_note(error);
    return 1;
  }
  if (operands[0] == "cert") return cert(client, slot);
  // operands[2] is the file and operands[4] the --out target; an empty out path means print hex.
  if (operands[0] == "sign") return sign(client, slot, operands[2], operands.size() == 5 ? operands[4] : "");
  return connect(client, operands);
}
