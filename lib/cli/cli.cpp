// The command registry: a chained hash table of commands keyed by name, under a recursive
// mutex, and the small helpers commands share.
#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "vexo/core/check.h"

namespace {

struct CommandEntry {
    VexoString* name;
    uint32_t hash;
    CliRegistryCommand command;
    // The name's run semaphore, once it has been exclusive. Copies of an old record may be
    // running and will give it back, so it lives as long as the entry, even while the
    // current record is not exclusive.
    VexoSemaphore* run_semaphore;
    CommandEntry* next;
};

constexpr size_t INITIAL_BUCKETS = 8;

} // namespace

// Iteration walks the buckets in index order and each chain in insertion order; growing
// re-links the entries in that same order, so the order depends only on the names' hashes
// and the order of registration.
struct CliRegistryCommands {
    CommandEntry** buckets;
    size_t bucket_count;
    size_t size;
};

struct CliRegistry {
    CliRegistryCommands commands;
    VexoMutex* mutex;
};

namespace {

void append(CommandEntry** buckets, size_t bucket_count, CommandEntry* entry) {
    CommandEntry** slot = &buckets[entry->hash % bucket_count];
    while(*slot) slot = &(*slot)->next;
    entry->next = nullptr;
    *slot = entry;
}

void grow(CliRegistryCommands* commands) {
    const size_t bucket_count = commands->bucket_count * 2;
    auto** buckets = static_cast<CommandEntry**>(calloc(bucket_count, sizeof(CommandEntry*)));
    for(size_t b = 0; b < commands->bucket_count; b++) {
        CommandEntry* entry = commands->buckets[b];
        while(entry) {
            CommandEntry* next = entry->next;
            append(buckets, bucket_count, entry);
            entry = next;
        }
    }
    free(commands->buckets);
    commands->buckets = buckets;
    commands->bucket_count = bucket_count;
}

CommandEntry* find(const CliRegistryCommands* commands, const VexoString* name, uint32_t hash) {
    for(CommandEntry* entry = commands->buckets[hash % commands->bucket_count]; entry; entry = entry->next) {
        if(entry->hash == hash && vexo_string_equal(entry->name, name)) return entry;
    }
    return nullptr;
}

void entry_free(CommandEntry* entry) {
    if(entry->run_semaphore) vexo_semaphore_free(entry->run_semaphore);
    vexo_string_free(entry->name);
    free(entry);
}

class RegistryLock {
public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) { cli_registry_lock(registry_); }
    ~RegistryLock() { cli_registry_unlock(registry_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    CliRegistry* registry_;
};

} // namespace

CliRegistry* cli_registry_alloc(void) {
    auto* registry = static_cast<CliRegistry*>(calloc(1, sizeof(CliRegistry)));
    registry->commands.buckets = static_cast<CommandEntry**>(calloc(INITIAL_BUCKETS, sizeof(CommandEntry*)));
    registry->commands.bucket_count = INITIAL_BUCKETS;
    registry->mutex = vexo_mutex_alloc(VexoMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    vexo_check(registry);
    cli_registry_lock(registry);
    cli_registry_unlock(registry);
    vexo_mutex_free(registry->mutex);
    CliRegistryCommands* commands = &registry->commands;
    for(size_t b = 0; b < commands->bucket_count; b++) {
        CommandEntry* entry = commands->buckets[b];
        while(entry) {
            CommandEntry* next = entry->next;
            entry_free(entry);
            entry = next;
        }
    }
    free(commands->buckets);
    free(registry);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_COMMAND_DEFAULT_STACK_SIZE);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    vexo_check(registry && name && callback);
    vexo_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));
    VexoString* key = vexo_string_alloc_set_str(name);
    vexo_check(vexo_string_search_char(key, ' ', 0) == VEXO_STRING_NOT_FOUND);

    CliRegistryCommand command{context, callback, flags, stack_size, nullptr};
    const uint32_t hash = vexo_string_hash(key);

    RegistryLock lock(registry);
    CliRegistryCommands* commands = &registry->commands;
    CommandEntry* entry = find(commands, key, hash);
    if(!entry) {
        if(commands->size >= commands->bucket_count) grow(commands);
        entry = static_cast<CommandEntry*>(calloc(1, sizeof(CommandEntry)));
        *entry = CommandEntry{key, hash, command, nullptr, nullptr};
        append(commands->buckets, commands->bucket_count, entry);
        commands->size++;
    } else {
        vexo_string_free(key);
    }
    // A replacement keeps the semaphore that running copies of the old record hold, so an
    // exclusion holds across it and a release by an old copy never meets freed memory.
    if((flags & CliCommandFlagExclusive) && !entry->run_semaphore) entry->run_semaphore = vexo_semaphore_alloc(1, 1);
    command.run_semaphore = (flags & CliCommandFlagExclusive) ? entry->run_semaphore : nullptr;
    entry->command = command;
}

bool cli_registry_get_command(CliRegistry* registry, const VexoString* name, CliRegistryCommand* result) {
    vexo_check(registry && name && result);
    RegistryLock lock(registry);
    const CommandEntry* entry = find(&registry->commands, name, vexo_string_hash(name));
    if(!entry) return false;
    *result = entry->command;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    vexo_check(registry);
    vexo_check(vexo_mutex_acquire(registry->mutex, VexoWaitForever) == VexoStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    vexo_check(registry);
    vexo_check(vexo_mutex_release(registry->mutex) == VexoStatusOk);
}

const CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry) {
    vexo_check(registry);
    return &registry->commands;
}

size_t cli_registry_commands_size(const CliRegistryCommands* commands) {
    vexo_check(commands);
    return commands->size;
}

CliRegistryCommandsIterator cli_registry_commands_iterate(const CliRegistryCommands* commands) {
    vexo_check(commands);
    return CliRegistryCommandsIterator{commands, 0, nullptr, nullptr, nullptr};
}

bool cli_registry_commands_next(CliRegistryCommandsIterator* it) {
    vexo_check(it && it->commands);
    const CliRegistryCommands* commands = it->commands;
    const auto* entry = static_cast<const CommandEntry*>(it->entry);
    entry = entry ? entry->next : nullptr;
    if(!entry && it->entry) it->bucket++;
    while(!entry && it->bucket < commands->bucket_count) {
        entry = commands->buckets[it->bucket];
        if(!entry) it->bucket++;
    }
    it->entry = entry;
    it->name = entry ? entry->name : nullptr;
    it->command = entry ? &entry->command : nullptr;
    return entry != nullptr;
}

bool cli_is_pipe_broken_or_is_etx_next_char(PipeSide* side) {
    if(pipe_state(side) == PipeStateBroken) return true;
    if(pipe_bytes_available(side) == 0) return false;
    char c = 0;
    return pipe_receive(side, &c, 1) == 1 && c == 0x03;
}

void cli_print_usage(const char* cmd, const char* usage, const char* arg) {
    vexo_check(cmd && usage && arg);
    printf("%s: illegal option -- %s\r\nusage: %s %s", cmd, arg, cmd, usage);
}
