// What the crypto tests share: a booted runtime whose random generator repeats itself, hex
// data, and the log as text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/harness.h"
#include "vexo/core/log.h"
#include "vexo_hal/host_entropy.h"
#include "vexo_hal/random.h"

namespace crypto_testing {

inline std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Runs `body` on a freshly booted runtime (the firmware heap behind the crypto layer) with
// the random generator on the sequence of `seed`.
inline void Booted(const std::function<void()>& body, uint64_t seed = 1) {
    tamber_test_run([&] {
        host_entropy_set_seed(seed);
        vexo_hal_random_init();
        body();
    });
}

// The log lines written while it exists, as printed.
class LogCapture {
public:
    LogCapture() {
        vexo_log_set_level(VexoLogLevelDebug);
        vexo_log_add_handler({Append, &text});
    }
    ~LogCapture() { vexo_log_remove_handler({Append, &text}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    bool Contains(const std::string& needle) const { return text.find(needle) != std::string::npos; }
    std::string text;

private:
    static void Append(const uint8_t* data, size_t size, void* context) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), size);
    }
};

} // namespace crypto_testing
