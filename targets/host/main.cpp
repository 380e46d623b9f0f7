// The firmware as a Linux process: options choose what backs the simulated hardware,
// then the firmware boots exactly as from reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "capture/intercom_capture.h"
#include "firmware.h"
#include "kernel/kernel_host.h"
#include "nvm3/nvm3_host.h"
#include "nwp/crypto_engine.h"
#include "nwp/flash_area.h"
#include "nwp/nwp_host.h"
#include "vexo/core/log.h"
#include "vexo_hal/host.h"
#include "vexo_hal/host_serial.h"
#include "world/ble_central.h"
#include "world/board.h"
#include "world/lan.h"
#include "world/world.h"

namespace {

void usage(FILE* out) {
    fprintf(out,
            "usage: tamber-firmware [options]\n"
            "  --intercom pty|PATH|unix:PATH|none\n"
            "                        what carries the host link: a new pseudo-terminal (default), an\n"
            "                        existing terminal device, or a Unix socket to listen on\n"
            "  --intercom-link PATH  also make a symlink to the pseudo-terminal under this name\n"
            "  --wait-for-host       hold the boot until a peer has opened the intercom\n"
            "  --line-rate           pace the intercom at 11,250,000 baud as on the chip\n"
            "  --log-file PATH       write the log port there instead of standard output\n"
            "  --clock real|virtual  the kernel's clock (default real)\n"
            "  --heap-size BYTES     firmware heap (default 156572, the chip's)\n"
            "  --nvm-image PATH      the flash object store's image (default tamber-nvm3.img; \"memory\"\n"
            "                        keeps it in memory only)\n"
            "  --keys-image PATH     the NWP's key area (default tamber-keys.img beside the store's\n"
            "                        image; \"memory\" keeps nothing); its engine's wrapping secret is\n"
            "                        kept in PATH.secret\n"
            "  --crypto-seed N       seed the chip's random generators (the crypto engine's and the\n"
            "                        application core's) with N (tests only: every key and nonce then\n"
            "                        repeats)\n"
            "  --world PATH          the simulated world (a JSON file of access points); default: a\n"
            "                        built-in world of a few networks\n"
            "  --lan-tap IFNAME      the access points' LAN is this Linux TAP interface (created when\n"
            "                        missing; needs CAP_NET_ADMIN or an interface made for this user)\n"
            "  --world-control PATH  a Unix socket through which `tamber-host air` changes the world\n"
            "  --device-id TEXT      the device's identity, from which its Wi-Fi MAC and BLE address\n"
            "                        derive (default: the flash image's absolute path)\n"
            "  --boot-record PATH    the chip's 496-byte boot record (default: all zero)\n"
            "  --pcap FILE           capture the intercom as the co-processor sees it (synchronisation,\n"
            "                        frames both ways, refused frames flagged) for Wireshark\n");
}

// The store reports repairs of a damaged image in the firmware's log.
void nvm3_log(const char* message, void*) { vexo_log_print_format(VexoLogLevelWarn, "Nvm3", "%s", message); }

bool take(int& i, int argc, char** argv, const char* name, const char** value) {
    if(strcmp(argv[i], name) != 0) return false;
    if(i + 1 >= argc) {
        fprintf(stderr, "tamber-firmware: %s needs a value\n", name);
        exit(2);
    }
    *value = argv[++i];
    return true;
}

bool load_boot_record(const char* path) {
    std::vector<uint8_t> image(4096);
    FILE* f = fopen(path, "rb");
    size_t size = f ? fread(image.data(), 1, image.size(), f) : 0;
    if(f) fclose(f);
    if(!f || !vexo_hal_host_set_boot_record(image.data(), size)) {
        fprintf(stderr, "tamber-firmware: %s is not a readable 496-byte boot record\n", path);
        return false;
    }
    return true;
}

// One device per flash image: two processes with their own images get their own addresses.
std::string default_identity(const char* nvm_image) {
    if(!nvm_image) return "memory-" + std::to_string(getpid());
    if(nvm_image[0] == '/') return nvm_image;
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + nvm_image;
}

} // namespace

int main(int argc, char** argv) {
    VexoHalHostSerialConfig serial = vexo_hal_host_serial_config_default();
    KernelConfig kernel{KernelClockReal, 0, 0};
    const char* nvm_image = "tamber-nvm3.img";
    const char* keys_image = nullptr;
    bool keys_image_set = false;
    const char* pcap = nullptr;
    const char* world_file = nullptr;
    const char* world_control = nullptr;
    const char* lan_tap = nullptr;
    const char* device_id = nullptr;
    const char* boot_record = nullptr;
    for(int i = 1; i < argc; i++) {
        const char* value = nullptr;
        if(take(i, argc, argv, "--intercom", &value)) {
            serial.intercom = value;
        } else if(take(i, argc, argv, "--intercom-link", &value)) {
            serial.intercom_link = value;
        } else if(take(i, argc, argv, "--log-file", &value)) {
            serial.log_file = value;
        } else if(take(i, argc, argv, "--nvm-image", &value)) {
            nvm_image = strcmp(value, "memory") == 0 ? nullptr : value;
        } else if(take(i, argc, argv, "--keys-image", &value)) {
            keys_image = strcmp(value, "memory") == 0 ? nullptr : value;
            keys_image_set = true;
        } else if(take(i, argc, argv, "--crypto-seed", &value)) {
            char* end = nullptr;
            unsigned long long seed = strtoull(value, &end, 10);
            if(!end || *end || seed == 0) {
                fprintf(stderr, "tamber-firmware: --crypto-seed needs a number above 0\n");
                return 2;
            }
            nwp_crypto_engine_set_seed(seed);
        } else if(take(i, argc, argv, "--pcap", &value)) {
            pcap = value;
        } else if(take(i, argc, argv, "--world", &value)) {
            world_file = value;
        } else if(take(i, argc, argv, "--world-control", &value)) {
            world_control = value;
        } else if(take(i, argc, argv, "--lan-tap", &value)) {
            lan_tap = value;
        } else if(take(i, argc, argv, "--device-id", &value)) {
            device_id = value;
        } else if(take(i, argc, argv, "--boot-record", &value)) {
            boot_record = value;
        } else if(take(i, argc, argv, "--clock", &value)) {
            if(strcmp(value, "virtual") == 0) {
                kernel.clock = KernelClockVirtual;
            } else if(strcmp(value, "real") != 0) {
                fprintf(stderr, "tamber-firmware: unknown clock '%s'\n", value);
                return 2;
            }
        } else if(take(i, argc, argv, "--heap-size", &value)) {
            char* end = nullptr;
            unsigned long size = strtoul(value, &end, 10);
            if(!end || *end || size < 4096 || size > (4ul << 20)) {
                fprintf(stderr, "tamber-firmware: heap size must be 4096 to 4194304 bytes\n");
                return 2;
            }
            vexo_hal_host_set_heap_size(size);
        } else if(strcmp(argv[i], "--wait-for-host") == 0) {
            serial.wait_for_host = true;
        } else if(strcmp(argv[i], "--line-rate") == 0) {
            serial.line_rate = true;
        } else if(strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else {
            fprintf(stderr, "tamber-firmware: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    vexo_hal_host_install_fault_handlers();
    kernel_configure(&kernel);
    std::string keys_path;
    if(!keys_image_set && nvm_image) {
        // Beside the store's image.
        std::string nvm(nvm_image);
        size_t slash = nvm.rfind('/');
        keys_path = (slash == std::string::npos ? std::string() : nvm.substr(0, slash + 1)) + "tamber-keys.img";
        keys_image = keys_path.c_str();
    }
    if(!nwp_flash_area_open(keys_image)) return 1;
    std::string secret_path = keys_image ? std::string(keys_image) + ".secret" : std::string();
    if(!nwp_crypto_engine_set_secret_file(keys_image ? secret_path.c_str() : nullptr)) return 1;
    if(pcap && !host_intercom_capture_open(pcap)) return 1;
    nvm3_host_set_image(nvm_image);
    nvm3_host_set_log_callback(nvm3_log, nullptr);
    if(boot_record && !load_boot_record(boot_record)) return 2;
    nwp_host_set_identity(device_id ? device_id : default_identity(nvm_image));
    world_reset();
    std::string error;
    if(!world_file) {
        world_load_default();
    } else if(!world_load_file(world_file, &error)) {
        fprintf(stderr, "tamber-firmware: %s\n", error.c_str());
        return 2;
    }
    std::string tap_name = lan_tap ? lan_tap : world_lan_tap_name();
    if(!tap_name.empty() && !world_lan_tap_open(tap_name, &error)) {
        fprintf(stderr, "tamber-firmware: %s\n", error.c_str());
        return 1;
    }
    board_reset(BoardSwitchOff);
    board_control_register();
    ble_central_control_register();
    if(world_control && !world_control_listen(world_control, &error)) {
        fprintf(stderr, "tamber-firmware: %s\n", error.c_str());
        return 1;
    }
    if(!vexo_hal_host_serial_open(&serial)) return 1;
    firmware_main();
}
