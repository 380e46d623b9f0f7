// The Matter stack's log lines in a host tool (the onboarding codes' parsers log their refusals):
// on standard error, with the module's short name.
#include <cstdarg>
#include <cstdio>

#include "matter/core/Logging.h"

namespace chip::Logging::Platform {

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    if(category != kLogCategory_Error) return;
    std::fprintf(stderr, "[%s] ", module);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

} // namespace chip::Logging::Platform
