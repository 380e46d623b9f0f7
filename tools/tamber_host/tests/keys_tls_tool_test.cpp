// tamber-host keys and tls against the real firmware process, booted for each command over a
// key area image the test builds: certificate, signatures checked by openssl, image checks.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host_link/crypto_backup_client.h"
#include "temp_dir.h"
#include "vexo_hal/crypto.h"

extern char** environ;

namespace {

using host_link::test::read_file;
using host_link::test::TempDir;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

Result run_tool(const TempDir& dir, std::vector<std::string> args) {
  const std::string out_path = dir / "stdout";
  const std::string err_path = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), TAMBER_HOST_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, TAMBER_HOST_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  Result r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// tamber-host booting the firmware over `image` for one command.
Result on_firmware(const TempDir& dir, std::vector<std::string> command, const std::string& image) {
  command.insert(command.end(), {"--firmware", TAMBER_FIRMWARE_PATH, "--", "--keys-image", image, "--nvm-image",
                                 "memory"});
  return run_tool(dir, command);
}

bool sh(const TempDir& dir, const std::string& command) {
  return std::system(("cd '" + (dir / "") + "' && " + command + " >>openssl.log 2>&1").c_str()) == 0;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> record(uint32_t type, uint32_t id, const std::vector<uint8_t>& data) {
  VexoHalCryptoKeyHeader h{VEXO_HAL_CRYPTO_KEY_MAGIC, 0xFFFF, uint16_t(data.size()), type, 0, id, 0xFFFFFFFF, 0};
  std::vector<uint8_t> padded(VEXO_HAL_CRYPTO_KEY_DATA_SIZE, 0);
  std::memcpy(padded.data(), data.data(), data.size());
  h.crc32 = uint32_t(crc32(crc32(0, reinterpret_cast<const uint8_t*>(&h), 24), padded.data(), uInt(padded.size())));
  std::vector<uint8_t> out(sizeof h + data.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, data.data(), data.size());
  return out;
}

// A header at `at` as a write cut short leaves it, or as damage does.
void put_header(std::vector<uint8_t>& area, size_t at, uint32_t magic, uint16_t size, bool rest_written) {
  VexoHalCryptoKeyHeader h{magic, 0xFFFF, size, 4, 0, 7, 0xFFFFFFFF, 0x1234};
  if (!rest_written) h = VexoHalCryptoKeyHeader{magic, 0xFFFF, size, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                                0xFFFFFFFF};
  std::memcpy(area.data() + at, &h, sizeof h);
}

// The restore check walks an image as the key storage does: what the storage steps over
// (writes a power cut interrupted) passes, what it cannot read past is refused.
TEST(KeysTlsTool, ImageCheckWalksAsTheKeyStorage) {
  const std::vector<uint8_t> first = record(VexoHalCryptoKeyTypeHmacSha256, 1, {1, 2, 3});
  const std::vector<uint8_t> second = record(VexoHalCryptoKeyTypeCrtDerEcdsa256, 0x10, std::vector<uint8_t>(40, 0x30));
  const size_t at = first.size(); // 31
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t second_at; // where the storage looks for the record after it; 0: none follows
    const char* refusal; // null: accepted
  };
  const Case cases[] = {
      {"header written, data cut short, magic erased",
       [&](auto& a) {
         put_header(a, at, 0xFFFFFFFF, 40, true);
         std::fill(a.begin() + long(at + 28), a.begin() + long(at + 28 + 12), 0x55);
       },
       at + 28 + 40, nullptr},
      {"header torn with a size past the partition", [&](auto& a) { put_header(a, at, 0xFFFFFFFF, 23912, false); },
       at + 28, nullptr},
      {"header torn with a size past a key's capacity", [&](auto& a) { put_header(a, at, 0xFFFFFFFF, 1000, false); },
       at + 28, nullptr},
      {"magic half programmed", [&](auto& a) { put_header(a, at, 0xFFFF4D42, 3, true); }, at + 28 + 3, nullptr},
      {"the last write of the partition interrupted", [&](auto& a) { put_header(a, at, 0xFFFFFFFF, 23912, false); }, 0,
       nullptr},
      {"a damaged header", [&](auto& a) { put_header(a, at, 0x12345678, 3, true); }, 0, "no record header at 0x001f"},
      {"a whole record running past its partition",
       [&](auto& a) { put_header(a, at, VEXO_HAL_CRYPTO_KEY_MAGIC, 0x4000 - 31 - 28, true); }, 0,
       "the record at 0x001f has a bad size"},
      {"a whole record with a bad size", [&](auto& a) { put_header(a, at, VEXO_HAL_CRYPTO_KEY_MAGIC, 1000, true); }, 0,
       "the record at 0x001f has a bad size"},
      {"a record failing its CRC", [&](auto& a) { a[30] ^= 0x01; }, 0, "the record at 0x0000 fails its CRC"},
      {"bytes after the last record", [&](auto& a) { a[0x3FFF] = 0x00; }, 0,
       "bytes after the last record at 0x3fff are not erased"},
      {"the user partition's records checked too", [&](auto& a) { put_header(a, 0x4000, 0x00000000, 3, true); }, 0,
       "no record header at 0x4000"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> area(20480, 0xFF);
    std::copy(first.begin(), first.end(), area.begin());
    c.damage(area);
    if (c.second_at) std::copy(second.begin(), second.end(), area.begin() + long(c.second_at));
    std::string why;
    EXPECT_EQ(host_link::key_area_image_check(area, &why), c.refusal == nullptr) << c.name << ": " << why;
    if (c.refusal) {
      EXPECT_EQ(why, c.refusal) << c.name;
    }
  }
  std::string why;
  EXPECT_FALSE(host_link::key_area_image_check(std::vector<uint8_t>(20479, 0xFF), &why));
  EXPECT_EQ(why, "an image has 20480 bytes, not 20479");
}

TEST(KeysTlsTool, CertificateSignatureAndImagesWithTheRealFirmware) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  // A device key and its self-signed certificate, provisioned into slot 0 as records.
  ASSERT_TRUE(sh(dir, "openssl ecparam -name prime256v1 -genkey -noout -out key.pem && "
                      "openssl ec -in key.pem -outform DER -out key.der && "
                      "openssl req -x509 -new -key key.pem -subj /CN=tool-test -days 2 -outform DER -out cert.der && "
                      "openssl x509 -inform DER -in cert.der -out cert.pem && "
                      "openssl ec -in key.pem -pubout -out pub.pem"));
  const std::vector<uint8_t> sec1 = read_bytes(dir / "key.der");
  ASSERT_GE(sec1.size(), 39u);
  ASSERT_EQ(sec1[5], 0x04);
  ASSERT_EQ(sec1[6], 0x20);
  const std::vector<uint8_t> scalar(sec1.begin() + 7, sec1.begin() + 39);
  std::vector<uint8_t> area(20480, 0xFF);
  std::vector<uint8_t> key = record(VexoHalCryptoKeyTypeEcdsaPriv256, 0x10, scalar);
  std::vector<uint8_t> cert = record(VexoHalCryptoKeyTypeCrtDerEcdsa256, 0x10, read_bytes(dir / "cert.der"));
  std::copy(key.begin(), key.end(), area.begin());
  std::copy(cert.begin(), cert.end(), area.begin() + long(key.size()));
  const std::string image = dir / "keys.img";
  write_bytes(image, area);

  Result r = on_firmware(dir, {"tls", "cert", "0"}, image);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, read_file(dir / "cert.pem"));

  write_bytes(dir / "message", std::vector<uint8_t>(130, 'm'));
  r = on_firmware(dir, {"tls", "sign", "0", dir / "message", "--out", dir / "sig.der"}, image);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(sh(dir, "openssl dgst -sha256 -verify pub.pem -signature sig.der message"));

  r = on_firmware(dir, {"tls", "cert", "1"}, image);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no certificate from slot 1: refused by the co-processor"), std::string::npos) << r.err;
  r = on_firmware(dir, {"tls", "cert", "2"}, image);
  EXPECT_EQ(r.exit_code, 2);

  // Images that are refused before any firmware is started or reached.
  const std::vector<uint8_t> before = read_bytes(image);
  std::vector<uint8_t> bad = area;
  bad[40] ^= 1;
  write_bytes(dir / "bad.img", bad);
  write_bytes(dir / "short.img", std::vector<uint8_t>(area.begin(), area.end() - 1));
  for (const char* name : {"bad.img", "short.img"}) {
    r = run_tool(dir, {"--port", dir / "nowhere", "keys", "restore", dir / name});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_NE(r.err.find("is not a key area image"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_bytes(image), before);
  EXPECT_EQ(run_tool(dir, {"--port", dir / "nowhere", "keys", "frobnicate"}).exit_code, 2);
}

}  // namespace
