// Records: services publish a handle under a name; others open it and wait until it exists.
#pragma once

void vexo_record_init(void);
void vexo_record_create(const char* name, void* data);
void* vexo_record_open(const char* name);
void vexo_record_close(const char* name);
