// tamber-host keys: the co-processor's key area out to a file, back from one, or wiped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "keys_tls.h"
#include "host_link/crypto_backup_client.h"

using namespace host_link;

namespace {

bool read_image(const std::string& path, std::vector<uint8_t>& image) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    tamber_host_note("cannot read " + path);
    return false;
  }
  image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The image holds keys: only its owner may read it.
bool write_image(const std::string& path, const std::vector<uint8_t>& image) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    tamber_host_note("cannot write " + path);
    return false;
  }
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool ok = close(fd) == 0 && done == image.size();
  if (!ok) tamber_host_note("cannot write " + path);
  return ok;
}

bool usage_ok(const std::vector<std::string>& operands) {
  if (operands.empty()) return false;
  if (operands[0] == "wipe") return operands.size() == 1;
  return (operands[0] == "backup" || operands[0] == "restore") && operands.size() == 2;
}

}  // namespace

bool keys_command_precheck(const std::vector<std::string>& operands) {
  if (!usage_ok(operands)) {
    tamber_host_note("usage: keys backup FILE | keys restore FILE | keys wipe");
    return false;
  }
  if (operands[0] != "restore") return true;
  std::vector<uint8_t> image;
  if (!read_image(operands[1], image)) return false;
  std::string why;
  if (!key_area_image_check(image, &why)) {
    tamber_host_note(operands[1] + " is not a key area image: " + why + "; nothing was changed");
    return false;
  }
  return true;
}

int keys_command(Link& link, const std::vector<std::string>& operands) {
  if (!keys_command_precheck(operands)) return 2;
  CryptoBackupClient client(link);
  std::string error;
  if (!client.open(kCryptoBackupTimeoutMs, &error)) {
    tamber_host_note(error);
    return 1;
  }
  CryptoBackupResult r;
  if (operands[0] == "backup") {
    std::vector<uint8_t> image;
    r = client.read_area(image);
    if (r == CryptoBackupResult::Ok) {
      if (!write_image(operands[1], image)) return 1;
      tamber_host_note("key area saved to " + operands[1] + " (" + std::to_string(image.size()) + " bytes)");
      return 0;
    }
  } else if (operands[0] == "restore") {
    std::vector<uint8_t> image;
    if (!read_image(operands[1], image)) return 1;
    std::string why;
    r = client.restore(image, &why);
    if (r == CryptoBackupResult::Ok) {
      tamber_host_note("key area restored from " + operands[1] + " and read back");
      return 0;
    }
    if (r == CryptoBackupResult::BadImage) tamber_host_note(why);
  } else {
    r = client.wipe();
    if (r == CryptoBackupResult::Ok) {
      tamber_host_note("key area wiped");
      return 0;
    }
  }
  tamber_host_note("keys " + operands[0] + ": " + crypto_backup_result_name(r));
  return 1;
}
