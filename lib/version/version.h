// The build record: which sources, branch, day and origin this firmware was built from.
#pragma once

#include <cstdint>

typedef struct {
    uint16_t magic; // VERSION_MAGIC
    uint8_t major; // record format version
    uint8_t minor;
    const char* git_hash; // 8 lower-case hex digits
    const char* git_branch;
    const char* build_date; // YYYY-MM-DD
    const char* version; // release name
    uint8_t target; // hardware target number
    bool build_is_dirty; // built with uncommitted changes
    const char* firmware_origin; // "Official" for release builds
    const char* git_origin; // address of the source repository
} Version;

constexpr uint16_t VERSION_MAGIC = 0xBE40;
constexpr uint8_t VERSION_MAJOR = 1;
constexpr uint8_t VERSION_MINOR = 1;

const Version* version_get(void);

const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);
