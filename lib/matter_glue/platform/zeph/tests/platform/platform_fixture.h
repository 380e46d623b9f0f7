// What the platform's tests share: stand-ins for the services around the Matter stack (the
// Wi-Fi service's record, the IP stack's record, the crypto layer's random generator), the
// storage service, and the stack itself running on a thread of its own ("MatterSrv").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "matter/core/CHIPError.h"
#include "matter/platform/CHIPDeviceEvent.h"
#include "nvm/nvm.h"
#include "vexo/core/primitives.h"
#include "vexo/core/pubsub.h"
#include "wifi/wire.h"

namespace platform_testing {

// The random generator's stand-in: a fixed sequence, or refusals while `drbg_fails` is set.
extern bool drbg_fails;

// The system log while it lives, from debug level up.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& text() const { return text_; }
    bool contains(const std::string& what) const { return text_.find(what) != std::string::npos; }
    size_t count(const std::string& what) const;

private:
    static void capture(const uint8_t* data, size_t size, void* context);
    std::string text_;
};

// The storage service over a fresh store (or an image file kept between boots), with the
// record "wifi" it waits for: a hub on which the test publishes link states.
class Storage {
public:
    explicit Storage(const std::string& image = "");
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    Nvm* nvm() const { return nvm_; }
    void publish_wifi(WifiBackendState state);

    // Raw objects, as the store holds them.
    bool exists(uint32_t key) const;
    std::vector<uint8_t> read(uint32_t key) const;
    void write(uint32_t key, const std::vector<uint8_t>& bytes);
    void write_text(uint32_t key, const std::string& text);

private:
    VexoPubSub* wifi_;
    Nvm* nvm_;
    bool image_;
};

struct StackOptions {
    std::string image;          // the store's image file ("": in memory)
    bool run_loop = true;       // run the event loop after a successful start
    bool network_record = true; // create the IP stack's record ("network") at once
    // Objects written into the store before the stack starts.
    std::function<void(Storage&)> before_start;
};

// The Matter stack started (InitChipStack) and its event loop running on "MatterSrv", as the
// Matter service does. The test's own thread takes the stack lock to call into the stack.
class Stack {
public:
    explicit Stack(const StackOptions& options = {});
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    chip::CHIP_ERROR init_error() const { return init_error_; }
    Storage& storage() { return storage_; }
    // Runs `body` on the calling thread under the stack lock.
    void locked(const std::function<void()>& body);
    // Runs `body` on the Matter thread (scheduled work) and returns once it has run.
    void on_matter_thread(const std::function<void()>& body);
    // Public device events dispatched so far, in order.
    const std::vector<chip::DeviceLayer::ChipDeviceEvent>& events() const { return events_; }

private:
    static int32_t matter_thread(void* context);
    static void record_event(const chip::DeviceLayer::ChipDeviceEvent* event, intptr_t arg);

    Storage storage_;
    bool run_loop_;
    chip::CHIP_ERROR init_error_ = CHIP_NO_ERROR;
    VexoSemaphore* started_;
    std::vector<chip::DeviceLayer::ChipDeviceEvent> events_;
};

// A unique temporary file name for a store image.
std::string temp_image(const char* name);

} // namespace platform_testing
