// Key/value output of hierarchical properties ("device.name" = "value"), used by the
// device-information listing.
#pragma once

#include "vexo/core/string.h"

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    VexoString* key; // scratch for the joined key
    VexoString* value; // scratch for the formatted value
    PropertyValueCallback out;
    char sep; // between key parts
    bool last; // passed through to out
    void* context;
} PropertyValueContext;

// The first nparts variable arguments are the key parts (strings), joined by sep. The value
// is fmt formatted with the remaining arguments, or, when fmt is null, the next argument
// (a string).
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);
