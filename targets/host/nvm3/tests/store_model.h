// A reference model of the store's content, and operations that run on both.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "nvm3/flash_sim.h"
#include "nvm3/nvm3_store.h"

namespace nvm3_test {

// 64-bit FNV-1a: objects are compared by size and hash, which keeps long runs free of copies.
inline uint64_t hash_bytes(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for(size_t i = 0; i < size; i++) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

struct Object {
    Nvm3ObjectKind kind;
    size_t size;    // data
    uint64_t hash;  // data
    uint32_t value; // counter
    bool operator==(const Object&) const = default;
};
using Model = std::map<uint32_t, Object>;

inline std::ostream& operator<<(std::ostream& os, const Object& o) {
    if(o.kind == Nvm3ObjectKindCounter) return os << "counter " << o.value;
    return os << "data[" << o.size << "]";
}

struct Op {
    enum Type { Write, Delete, WriteCounter, Increment, EraseAll };
    Op() = default;
    Op(Type type, uint32_t key = 0, std::vector<uint8_t> data = {}, uint32_t value = 0)
        : type(type), key(key), data(std::move(data)), value(value), hash(hash_bytes(this->data.data(), this->data.size())) {}
    Type type = Write;
    uint32_t key = 0;
    std::vector<uint8_t> data;
    uint32_t value = 0;
    uint64_t hash = 0;
};

inline Nvm3Status run_op(nvm3::Store& store, const Op& op) {
    switch(op.type) {
    case Op::Write:
        return store.write_data(op.key, op.data.data(), op.data.size());
    case Op::Delete:
        return store.delete_object(op.key);
    case Op::WriteCounter:
        return store.write_counter(op.key, op.value);
    case Op::Increment:
        return store.increment_counter(op.key, nullptr);
    case Op::EraseAll:
        return store.erase_all();
    }
    return Nvm3StatusErrorParameter;
}

// What the store holds after `op` succeeded.
inline void apply_op(Model& model, const Op& op) {
    switch(op.type) {
    case Op::Write:
        model[op.key] = Object{Nvm3ObjectKindData, op.data.size(), op.hash, 0};
        break;
    case Op::Delete:
        model.erase(op.key);
        break;
    case Op::WriteCounter:
        model[op.key] = Object{Nvm3ObjectKindCounter, 0, 0, op.value};
        break;
    case Op::Increment:
        model[op.key].value++;
        break;
    case Op::EraseAll:
        model.clear();
        break;
    }
}

// Everything the store holds, read back through its API.
inline Model read_all(const nvm3::Store& store) {
    Nvm3ObjectKey keys[NVM3_MAX_OBJECTS];
    size_t n = store.list_keys(keys, NVM3_MAX_OBJECTS);
    uint8_t data[NVM3_MAX_OBJECT_SIZE];
    Model model;
    for(size_t i = 0; i < n; i++) {
        Nvm3ObjectKind kind{};
        size_t size = 0;
        EXPECT_EQ(store.get_object_info(keys[i], &kind, &size), Nvm3StatusOk);
        Object o{kind, 0, 0, 0};
        if(kind == Nvm3ObjectKindCounter) {
            EXPECT_EQ(store.read_counter(keys[i], &o.value), Nvm3StatusOk);
        } else {
            EXPECT_EQ(store.read_data(keys[i], data, size), Nvm3StatusOk);
            o.size = size;
            o.hash = hash_bytes(data, size);
        }
        model[keys[i]] = o;
    }
    return model;
}

// Deterministic generator (splitmix64).
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) {
        return uint32_t(next() % n);
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for(auto& b : v) b = uint8_t(next());
        return v;
    }

private:
    uint64_t state_;
};

struct FlashDeleter {
    void operator()(FlashSim* f) const {
        flash_sim_free(f);
    }
};
using FlashPtr = std::unique_ptr<FlashSim, FlashDeleter>;

inline FlashPtr make_flash() {
    return FlashPtr(flash_sim_alloc(NVM3_DEFAULT_FLASH_SIZE, NVM3_DEFAULT_PAGE_SIZE));
}

} // namespace nvm3_test
