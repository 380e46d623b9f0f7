// Stand-ins around the Matter stack and the stack on its own thread, for the platform's tests.
#include "platform_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "matter/platform/PlatformManager.h"
#include "matter/platform/internal/CryptoDRBG.h"
#include "matter_glue/platform/zeph/PlatformTesting.h"
#include "nvm/nvm_testing.h"
#include "nvm3/nvm3_host.h"
#include "vexo/core/check.h"
#include "vexo/core/log.h"
#include "vexo/core/record.h"
#include "vexo/core/thread.h"

namespace chip::Crypto {

// The crypto layer's generator, stood in for: a fixed sequence per process.
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    static uint32_t state = 0x2545F491;
    if(platform_testing::drbg_fails) return CHIP_ERROR_RANDOM_DATA_UNAVAILABLE;
    for(size_t i = 0; i < out_length; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out_buffer[i] = uint8_t(state);
    }
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto

namespace platform_testing {

using namespace chip::DeviceLayer;

bool drbg_fails = false;

// At the firmware's level at boot, debug.
LogCapture::LogCapture() {
    vexo_log_set_level(VexoLogLevelDebug);
    vexo_log_add_handler({capture, this});
}
LogCapture::~LogCapture() { vexo_log_remove_handler({capture, this}); }

void LogCapture::capture(const uint8_t* data, size_t size, void* context) {
    static_cast<LogCapture*>(context)->text_.append(reinterpret_cast<const char*>(data), size);
}

size_t LogCapture::count(const std::string& what) const {
    size_t n = 0;
    for(size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + what.size())) n++;
    return n;
}

namespace {

int32_t storage_hook(void*) {
    nvm_on_system_start();
    return 0;
}

void free_when_stopped(VexoThread* thread, VexoThreadState state, void*) {
    if(state == VexoThreadStateStopped) vexo_thread_free(thread);
}

} // namespace

Storage::Storage(const std::string& image) : image_(!image.empty()) {
    if(image_) vexo_check(nvm3_host_set_image(image.c_str()) == Nvm3StatusOk);
    wifi_ = vexo_pubsub_alloc();
    vexo_record_create("wifi", wifi_);
    VexoThread* hook = vexo_thread_alloc_ex("Hook thread", 2048, storage_hook, nullptr);
    vexo_thread_set_state_callback(hook, free_when_stopped);
    vexo_thread_start(hook);
    nvm_ = static_cast<Nvm*>(vexo_record_open("nvm"));
}

Storage::~Storage() {
    nvm_testing_reset();
    if(image_) (void)nvm3_host_set_image(nullptr);
}

void Storage::publish_wifi(WifiBackendState state) {
    uint8_t message = state;
    vexo_pubsub_publish(wifi_, &message);
}

bool Storage::exists(uint32_t key) const { return nvm_exists(nvm_, key, nullptr); }

std::vector<uint8_t> Storage::read(uint32_t key) const {
    size_t length = 0;
    if(!nvm_exists(nvm_, key, &length)) return {};
    std::vector<uint8_t> bytes(length);
    if(length > 0) vexo_check(nvm_read(nvm_, key, bytes.data(), length));
    return bytes;
}

void Storage::write(uint32_t key, const std::vector<uint8_t>& bytes) {
    vexo_check(nvm_write(nvm_, key, bytes.data(), bytes.size()));
}

void Storage::write_text(uint32_t key, const std::string& text) {
    vexo_check(nvm_write(nvm_, key, text.data(), text.size()));
}

Stack::Stack(const StackOptions& options) : storage_(options.image), run_loop_(options.run_loop) {
    PlatformResetForTesting();
    if(options.before_start) options.before_start(storage_);
    if(options.network_record) vexo_record_create("network", nullptr);
    started_ = vexo_semaphore_alloc(1, 0);
    VexoThread* thread = vexo_thread_alloc_ex("MatterSrv", 8192, matter_thread, this);
    vexo_thread_start(thread);
    vexo_check(vexo_semaphore_acquire(started_, VexoWaitForever) == VexoStatusOk);
}

Stack::~Stack() { vexo_semaphore_free(started_); }

int32_t Stack::matter_thread(void* context) {
    auto* self = static_cast<Stack*>(context);
    self->init_error_ = PlatformMgr().InitChipStack();
    if(self->init_error_ == CHIP_NO_ERROR) {
        vexo_check(PlatformMgr().AddEventHandler(record_event, reinterpret_cast<intptr_t>(self)) == CHIP_NO_ERROR);
    }
    vexo_check(vexo_semaphore_release(self->started_) == VexoStatusOk);
    if(self->init_error_ == CHIP_NO_ERROR && self->run_loop_) PlatformMgr().RunEventLoop();
    return 0;
}

void Stack::record_event(const ChipDeviceEvent* event, intptr_t arg) {
    reinterpret_cast<Stack*>(arg)->events_.push_back(*event);
}

void Stack::locked(const std::function<void()>& body) {
    PlatformMgr().LockChipStack();
    body();
    PlatformMgr().UnlockChipStack();
}

void Stack::on_matter_thread(const std::function<void()>& body) {
    struct Work {
        const std::function<void()>* body;
        VexoSemaphore* done;
    } work{&body, vexo_semaphore_alloc(1, 0)};
    vexo_check(PlatformMgr().ScheduleWork(
                   [](intptr_t arg) {
                       auto* w = reinterpret_cast<Work*>(arg);
                       (*w->body)();
                       vexo_check(vexo_semaphore_release(w->done) == VexoStatusOk);
                   },
                   reinterpret_cast<intptr_t>(&work)) == CHIP_NO_ERROR);
    vexo_check(vexo_semaphore_acquire(work.done, VexoWaitForever) == VexoStatusOk);
    vexo_semaphore_free(work.done);
}

std::string temp_image(const char* name) {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid()) + ".img";
    unlink(path.c_str());
    return path;
}

} // namespace platform_testing
