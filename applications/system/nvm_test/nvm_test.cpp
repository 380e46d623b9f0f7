// The storage test shell.
#include "nvm_test/nvm_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cli/args.h"
#include "cli/shell/cli_shell.h"
#include "nvm/nvm.h"
#include "nvm_test/nvm_test_config.h"
#include "vexo/core/check.h"
#include "vexo/core/record.h"

namespace {

constexpr const char* NVM_RECORD = "nvm";

Nvm* nvm_of(void* context) { return static_cast<NvmTestApp*>(context)->nvm; }

unsigned long key_text(int32_t key) { return static_cast<unsigned long>(static_cast<uint32_t>(key)); }

void command_read(PipeSide*, VexoString* args, void* context) {
    int32_t key = 0;
    if(!args_read_int_and_trim(args, &key)) {
        printf("Usage: read <key>\r");
        return;
    }
    size_t size = 0;
    if(!nvm_exists(nvm_of(context), uint32_t(key), &size)) {
        printf("Failed to find key 0x%lX\r\n", key_text(key));
        return;
    }
    uint8_t data[NVM_TEST_BYTES_MAX];
    size_t n = size < NVM_TEST_BYTES_MAX ? size : NVM_TEST_BYTES_MAX;
    if(!nvm_read_partial(nvm_of(context), uint32_t(key), data, 0, n)) {
        printf("Failed to read %zu bytes from key 0x%lX\r\n", n, key_text(key));
        return;
    }
    printf("Read %zu bytes: ", n);
    for(size_t i = 0; i < n; i++) printf("%hhX", data[i]);
    printf("\r");
}

void command_write(PipeSide*, VexoString* args, void* context) {
    int32_t key = 0;
    if(!args_read_int_and_trim(args, &key)) {
        printf("Usage: write <key> <hex data>\r");
        return;
    }
    size_t digits = args_get_first_word_length(args);
    if(digits < 2 || digits % 2 != 0) {
        printf("Usage: write <key> <hex data>\r");
        return;
    }
    size_t count = digits / 2;
    if(count > NVM_TEST_BYTES_MAX) {
        printf("Data too long: %zu > %lu\r\n", count, static_cast<unsigned long>(NVM_TEST_BYTES_MAX));
        return;
    }
    uint8_t data[NVM_TEST_BYTES_MAX];
    if(!args_read_hex_bytes(args, data, count)) {
        printf("Usage: write <key> <hex data>\r");
        return;
    }
    if(nvm_write(nvm_of(context), uint32_t(key), data, count)) {
        printf("Wrote %zu bytes to key 0x%lX\r\n", count, key_text(key));
    } else {
        printf("Failed to write %zu bytes to key 0x%lX\r\n", count, key_text(key));
    }
}

void command_del(PipeSide*, VexoString* args, void* context) {
    int32_t key = 0;
    if(!args_read_int_and_trim(args, &key)) {
        printf("Usage: del <key>\r");
        return;
    }
    if(!nvm_exists(nvm_of(context), uint32_t(key), nullptr)) {
        printf("Failed to find key 0x%lX\r\n", key_text(key));
        return;
    }
    if(nvm_delete(nvm_of(context), uint32_t(key))) {
        printf("Deleted key 0x%lX\r\n", key_text(key));
    } else {
        printf("Failed to delete key 0x%lX\r\n", key_text(key));
    }
}

// Reads the counter and compares; false (after saying why) when it fails.
bool counter_is(Nvm* nvm, uint32_t expected) {
    uint32_t value = 0;
    if(!nvm_read_counter(nvm, NVM_TEST_COUNTER_KEY, &value)) {
        printf("Failed to read counter 0x%X\r\n", unsigned(NVM_TEST_COUNTER_KEY));
        return false;
    }
    if(value != expected) {
        printf("Counter 0x%X: %lu != %lu\r\n", unsigned(NVM_TEST_COUNTER_KEY), static_cast<unsigned long>(value),
               static_cast<unsigned long>(expected));
        return false;
    }
    return true;
}

void self_test_data(Nvm* nvm) {
    static const char TEXT[] = "Hello World";
    static_assert(sizeof(TEXT) == 12);
    const unsigned key = NVM_TEST_DATA_KEY;
    if(!nvm_write(nvm, key, TEXT, sizeof(TEXT))) {
        printf("Failed to write data to key 0x%X\r\n", key);
    } else {
        char back[sizeof(TEXT)] = {};
        if(!nvm_read(nvm, key, back, sizeof(back))) {
            printf("Failed to read data from key 0x%X\r\n", key);
        } else if(memcmp(back, TEXT, sizeof(TEXT)) != 0) {
            printf("Data mismatch at key 0x%X\r\n", key);
        } else {
            printf("Write/read key 0x%X OK\r\n", key);
        }
    }
    if(!nvm_delete(nvm, key)) {
        printf("Failed to delete key 0x%X\r\n", key);
        return;
    }
    char back[12];
    if(nvm_read(nvm, key, back, sizeof(back))) {
        printf("Data read from key 1 after delete\r");
    } else {
        printf("Delete key 0x%X OK\r\n", key);
    }
}

void self_test_counter(Nvm* nvm) {
    const unsigned key = NVM_TEST_COUNTER_KEY;
    if(!nvm_write_counter(nvm, key, 5)) {
        printf("Failed to write counter 0x%X\r\n", key);
        return;
    }
    if(!counter_is(nvm, 5)) return;
    for(uint32_t expected : {6u, 7u}) {
        if(!nvm_increment_counter(nvm, key, nullptr)) {
            printf("Failed to increment counter 0x%X\r\n", key);
            return;
        }
        if(!counter_is(nvm, expected)) return;
    }
    printf("Counter 0x%X OK\r\n", key);
}

void command_test(PipeSide*, VexoString*, void* context) {
    self_test_data(nvm_of(context));
    self_test_counter(nvm_of(context));
}

void command_erase(PipeSide*, VexoString*, void* context) {
    printf("Erasing nvm storage...\r");
    if(nvm_erase_all(nvm_of(context))) {
        printf("Successfully erased nvm storage\r");
    } else {
        printf("Failed to erase nvm storage\r");
    }
}

void banner(void*) {
    printf("+----------------------------+\r\n");
    printf("| Welcome to nvm test shell! |\r\n");
    printf("+----------------------------+\r\n");
    printf("Flash object store: %s\r\n", TAMBER_NVM_TEST_DOCS_STORE);
    printf("Keys in use: %s\r\n", TAMBER_NVM_TEST_DOCS_KEYS);
}

} // namespace

void nvm_test_command(PipeSide* pipe, VexoString*, void*) {
    vexo_check(pipe);
    auto* app = static_cast<NvmTestApp*>(calloc(1, sizeof(NvmTestApp)));
    app->nvm = static_cast<Nvm*>(vexo_record_open(NVM_RECORD));
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command(registry, "read", CliCommandFlagDefault, command_read, app);
    cli_registry_add_command(registry, "write", CliCommandFlagDefault, command_write, app);
    cli_registry_add_command(registry, "del", CliCommandFlagDefault, command_del, app);
    cli_registry_add_command(registry, "test", CliCommandFlagDefault, command_test, app);
    cli_registry_add_command(registry, "erase", CliCommandFlagDefault, command_erase, app);
    CliShell* shell = cli_shell_alloc(banner, app, pipe, registry, nullptr);
    cli_shell_set_prompt(shell, "nvm_test");
    cli_shell_start(shell);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
    vexo_record_close(NVM_RECORD);
    free(app);
}
