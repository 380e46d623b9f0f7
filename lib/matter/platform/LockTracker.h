// The stack lock's assertion: code that must run under the stack lock states it; a call
// without the lock stops the system with a report naming the place.
#pragma once

namespace chip::Platform::Internal {
void AssertChipStackLockedByCurrentThread(const char* file, int line);
} // namespace chip::Platform::Internal

#define assertChipStackLockedByCurrentThread()                                                                         \
    ::chip::Platform::Internal::AssertChipStackLockedByCurrentThread(__FILE__, __LINE__)
