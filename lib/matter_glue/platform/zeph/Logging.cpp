// The stack's log lines in the system log, tag "Matter": a backspace, the module's short name in
// brackets, then the message ("\b[DL] ..."), at the level its category maps to.
#include <cstdarg>

#include "matter/core/Logging.h"
#include "vexo/core/log.h"
#include "vexo/core/string.h"

namespace chip::Logging::Platform {

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    VexoLogLevel level = VexoLogLevelInfo;
    if(category == kLogCategory_Error) level = VexoLogLevelError;
    if(category == kLogCategory_Detail) level = VexoLogLevelDebug;
    VexoString* line = vexo_string_alloc();
    vexo_string_printf(line, "\b[%s] ", module);
    vexo_string_cat_vprintf(line, format, args);
    vexo_log_print_format(level, "Matter", "%s", vexo_string_get_cstr(line));
    vexo_string_free(line);
}

} // namespace chip::Logging::Platform
