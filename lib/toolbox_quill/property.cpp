/*
 * Emits one key/value line. The key parts are joined with sep into the context's key string, and
 * the value is formatted or copied into its value string. Both strings are then passed to the out
 * callback along with last and context.
 */
#include "toolbox_quill/property.h"

#include <cstdarg>

#include "vexo/core/check.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
    vexo_check(ctx);
    vexo_check(ctx->key && ctx->value && ctx->out);

    va_list args;
    va_start(args, nparts);
    vexo_string_reset(ctx->key);
    for(unsigned int i = 0; i < nparts; i++) {
        if(i > 0) {
            vexo_string_push_back(ctx->key, ctx->sep);
        }
        vexo_string_cat_str(ctx->key, va_arg(args, const char*));
    }
    if(fmt) {
        // By this point args has already passed the nparts key strings, so fmt consumes only the
        // remaining arguments.
        vexo_string_vprintf(ctx->value, fmt, args);
    } else {
        vexo_string_set_str(ctx->value, va_arg(args, const char*));
    }
    va_end(args);

    ctx->out(vexo_string_get_cstr(ctx->key), vexo_string_get_cstr(ctx->value), ctx->last, ctx->context);
}
