// The stack's heap. On the firmware every block comes from the firmware heap (malloc is the
// runtime's there), so what Matter holds shows in `free` and `top` like any service's memory.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "matter/core/CHIPError.h"

namespace chip::Platform {

CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void MemoryShutdown();
void* MemoryAlloc(size_t size);       // zero-filled; null only on a zero size
void* MemoryCalloc(size_t num, size_t size);
void* MemoryRealloc(void* p, size_t size);
void MemoryFree(void* p);             // null is allowed

template <class T, class... Args>
T* New(Args&&... args) {
    void* p = MemoryAlloc(sizeof(T));
    return p ? new(p) T(std::forward<Args>(args)...) : nullptr;
}

template <class T>
void Delete(T* p) {
    if(p == nullptr) return;
    p->~T();
    MemoryFree(p);
}

// Owns one object made with New; frees it with Delete.
template <class T>
class UniquePtr {
public:
    UniquePtr() = default;
    explicit UniquePtr(T* p) : mPtr(p) {}
    UniquePtr(UniquePtr&& other) noexcept : mPtr(other.release()) {}
    UniquePtr& operator=(UniquePtr&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniquePtr(const UniquePtr&) = delete;
    UniquePtr& operator=(const UniquePtr&) = delete;
    ~UniquePtr() { reset(); }
    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    T* release() {
        T* p = mPtr;
        mPtr = nullptr;
        return p;
    }
    void reset(T* p = nullptr) {
        Delete(mPtr);
        mPtr = p;
    }

private:
    T* mPtr = nullptr;
};

// A heap buffer of N elements that frees itself.
template <class T>
class ScopedMemoryBuffer {
public:
    ScopedMemoryBuffer() = default;
    ScopedMemoryBuffer(const ScopedMemoryBuffer&) = delete;
    ScopedMemoryBuffer& operator=(const ScopedMemoryBuffer&) = delete;
    ~ScopedMemoryBuffer() { Free(); }
    ScopedMemoryBuffer& Calloc(size_t count) {
        Free();
        mPtr = static_cast<T*>(MemoryCalloc(count, sizeof(T)));
        mCount = mPtr ? count : 0;
        return *this;
    }
    ScopedMemoryBuffer& Alloc(size_t count) { return Calloc(count); }
    void Free() {
        MemoryFree(mPtr);
        mPtr = nullptr;
        mCount = 0;
    }
    T* Get() const { return mPtr; }
    size_t AllocatedSize() const { return mCount; }
    explicit operator bool() const { return mPtr != nullptr; }

private:
    T* mPtr = nullptr;
    size_t mCount = 0;
};

} // namespace chip::Platform
