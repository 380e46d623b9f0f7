/*
 * Holds the single build record as a constant. It is filled at compile time from the header's
 * format constants and the macros of the generated version_info.h. version_get hands the record
 * out by pointer. Each getter checks that its record pointer is not null before reading one field,
 * and any Version pointer is accepted, not only the one from version_get.
 */
#include "version/version.h"

#include "vexo/core/check.h"
// Generated on every build from the source tree's git state.
#include "version_info.h"

namespace {
// A namespace-scope constant lives for the whole run, so the pointer returned by version_get and
// the strings read through it stay valid.
const Version version = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = VERSION_INFO_GIT_HASH,
    .git_branch = VERSION_INFO_GIT_BRANCH,
    .build_date = VERSION_INFO_BUILD_DATE,
    .version = VERSION_INFO_RELEASE,
    .target = VERSION_INFO_TARGET,
    .build_is_dirty = VERSION_INFO_DIRTY,
    .firmware_origin = VERSION_INFO_FIRMWARE_ORIGIN,
    .git_origin = VERSION_INFO_GIT_ORIGIN,
};
} // namespace

const Version* version_get(void) {
    return &version;
}

const char* version_get_githash(const Version* v) {
    vexo_check(v);
    return v->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    vexo_check(v);
    return v->git_branch;
}

const char* version_get_builddate(const Version* v) {
    vexo_check(v);
    return v->build_date;
}

const char* version_get_version(const Version* v) {
    vexo_check(v);
    return v->version;
}

uint8_t version_get_target(const Version* v) {
    vexo_check(v);
    return v->target;
}

bool version_get_dirty_flag(const Version* v) {
    vexo_check(v);
    return v->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    vexo_check(v);
    return v->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    vexo_check(v);
    return v->git_origin;
}
