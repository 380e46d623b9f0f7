// The store on a simulated flash: argument checks, content across re-opening and
// compaction, a full store, damaged images.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "store_model.h"

using namespace nvm3_test;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        flash_ = make_flash();
        store_ = std::make_unique<nvm3::Store>(flash_.get());
        ASSERT_EQ(store_->open(), Nvm3StatusOk);
    }
    // A power-on of the same flash.
    nvm3::OpenReport reopen() {
        nvm3::OpenReport report;
        store_ = std::make_unique<nvm3::Store>(flash_.get());
        EXPECT_EQ(store_->open(&report), Nvm3StatusOk);
        return report;
    }
    std::vector<uint8_t> image() const {
        const uint8_t* d = flash_sim_get_data(flash_.get());
        return {d, d + flash_sim_get_size(flash_.get())};
    }
    FlashPtr flash_;
    std::unique_ptr<nvm3::Store> store_;
};

TEST_F(StoreTest, ArgumentsAndKinds) {
    std::vector<uint8_t> hundred(100, 0x5A);
    ASSERT_EQ(store_->write_data(1, hundred.data(), hundred.size()), Nvm3StatusOk);
    ASSERT_EQ(store_->write_counter(2, 5), Nvm3StatusOk);
    ASSERT_EQ(store_->write_counter(3, UINT32_MAX), Nvm3StatusOk);
    std::vector<uint8_t> big(NVM3_MAX_OBJECT_SIZE + 1, 1);
    uint8_t buf[128];
    uint32_t value = 0;
    struct Case {
        const char* what;
        std::function<Nvm3Status(nvm3::Store&)> call;
        Nvm3Status expected;
    };
    const Case cases[] = {
        {"largest key", [&](auto& s) { return s.write_data(NVM3_KEY_MAX, buf, 4); }, Nvm3StatusOk},
        {"key above 20 bits", [&](auto& s) { return s.write_data(NVM3_KEY_MAX + 1, buf, 4); }, Nvm3StatusErrorKeyInvalid},
        {"counter key above 20 bits", [&](auto& s) { return s.write_counter(0x100000, 1); }, Nvm3StatusErrorKeyInvalid},
        {"read key above 20 bits", [&](auto& s) { return s.read_data(0xFFFFFFFF, buf, 1); }, Nvm3StatusErrorKeyInvalid},
        {"largest object", [&](auto& s) { return s.write_data(10, big.data(), NVM3_MAX_OBJECT_SIZE); }, Nvm3StatusOk},
        {"object one byte too large", [&](auto& s) { return s.write_data(11, big.data(), big.size()); },
         Nvm3StatusErrorObjectTooLarge},
        {"empty object", [&](auto& s) { return s.write_data(12, nullptr, 0); }, Nvm3StatusOk},
        {"null data", [&](auto& s) { return s.write_data(13, nullptr, 1); }, Nvm3StatusErrorParameter},
        {"read all of it", [&](auto& s) { return s.read_data(1, buf, 100); }, Nvm3StatusOk},
        {"read a prefix", [&](auto& s) { return s.read_data(1, buf, 10); }, Nvm3StatusOk},
        {"read one byte more", [&](auto& s) { return s.read_data(1, buf, 101); }, Nvm3StatusErrorOutOfRange},
        {"partial at the end", [&](auto& s) { return s.read_partial_data(1, buf, 99, 1); }, Nvm3StatusOk},
        {"partial past the end", [&](auto& s) { return s.read_partial_data(1, buf, 99, 2); }, Nvm3StatusErrorOutOfRange},
        {"partial offset wraps", [&](auto& s) { return s.read_partial_data(1, buf, SIZE_MAX, 2); },
         Nvm3StatusErrorOutOfRange},
        {"read missing", [&](auto& s) { return s.read_data(99, buf, 1); }, Nvm3StatusErrorKeyNotFound},
        {"read data of a counter", [&](auto& s) { return s.read_data(2, buf, 4); }, Nvm3StatusErrorObjectKind},
        {"counter of data", [&](auto& s) { return s.read_counter(1, &value); }, Nvm3StatusErrorObjectKind},
        {"increment data", [&](auto& s) { return s.increment_counter(1, &value); }, Nvm3StatusErrorObjectKind},
        {"increment missing", [&](auto& s) { return s.increment_counter(98, &value); }, Nvm3StatusErrorKeyNotFound},
        {"increment at the top", [&](auto& s) { return s.increment_counter(3, &value); }, Nvm3StatusErrorCounterOverflow},
        {"delete missing", [&](auto& s) { return s.delete_object(97); }, Nvm3StatusOk},
        {"null counter value", [&](auto& s) { return s.read_counter(2, nullptr); }, Nvm3StatusErrorParameter},
    };
    for(const Case& c : cases) EXPECT_EQ(c.call(*store_), c.expected) << c.what;

    EXPECT_EQ(store_->read_counter(3, &value), Nvm3StatusOk);
    EXPECT_EQ(value, UINT32_MAX) << "a refused increment changes nothing";
    size_t size = 1;
    Nvm3ObjectKind kind{};
    EXPECT_EQ(store_->get_object_info(12, &kind, &size), Nvm3StatusOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(store_->get_object_info(2, &kind, &size), Nvm3StatusOk);
    EXPECT_EQ(kind, Nvm3ObjectKindCounter);
    EXPECT_EQ(size, 4u);
}

TEST_F(StoreTest, KindFollowsTheLastWrite) {
    uint8_t bond[116] = {7};
    ASSERT_EQ(store_->write_data(0x10001, bond, sizeof(bond)), Nvm3StatusOk);
    ASSERT_EQ(store_->write_counter(0x10001, 5), Nvm3StatusOk);
    uint32_t value = 0;
    ASSERT_EQ(store_->increment_counter(0x10001, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 6u);
    reopen();
    EXPECT_EQ(store_->read_counter(0x10001, &value), Nvm3StatusOk);
    EXPECT_EQ(value, 6u);
    ASSERT_EQ(store_->write_data(0x10001, bond, sizeof(bond)), Nvm3StatusOk);
    reopen();
    EXPECT_EQ(store_->read_counter(0x10001, &value), Nvm3StatusErrorObjectKind);
    size_t size = 0;
    EXPECT_EQ(store_->get_object_info(0x10001, nullptr, &size), Nvm3StatusOk);
    EXPECT_EQ(size, sizeof(bond));
}

// Sizes chosen so that records start and end at every kind of place in a page, several
// running over one or two page boundaries.
TEST_F(StoreTest, ObjectsAcrossPageBoundariesSurviveReopening) {
    Rng rng(7);
    Model model;
    const size_t sizes[] = {4092, 1, 2029, 3, 4092, 2028, 0, 4091, 5, 2016};
    uint32_t key = 0x87500;
    for(size_t size : sizes) {
        Op op{Op::Write, key++, rng.bytes(size)};
        ASSERT_EQ(run_op(*store_, op), Nvm3StatusOk);
        apply_op(model, op);
    }
    EXPECT_EQ(read_all(*store_), model);
    EXPECT_FALSE(reopen().anything());
    EXPECT_EQ(read_all(*store_), model);
    // Partial reads that straddle a page boundary.
    std::vector<uint8_t> big(NVM3_MAX_OBJECT_SIZE);
    ASSERT_EQ(store_->read_data(0x87500, big.data(), big.size()), Nvm3StatusOk);
    EXPECT_EQ(hash_bytes(big.data(), big.size()), model.at(0x87500).hash);
    for(size_t offset : {0u, 1u, 2015u, 2016u, 2017u, 4000u}) {
        std::vector<uint8_t> part(92);
        ASSERT_EQ(store_->read_partial_data(0x87500, part.data(), offset, part.size()), Nvm3StatusOk);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), big.begin() + offset)) << offset;
    }
}

// Many turns of the ring with overwrites, deletions and counters, re-opened now and then.
TEST_F(StoreTest, RandomWorkloadMatchesModelAcrossCompactions) {
    Rng rng(42);
    Model model;
    uint64_t compactions = 0;
    for(int i = 0; i < 4000; i++) {
        Op op;
        uint32_t r = rng.below(100);
        if(r < 45) {
            size_t size = rng.below(10) == 0 ? rng.below(NVM3_MAX_OBJECT_SIZE + 1) : rng.below(300);
            op = Op{Op::Write, rng.below(24), rng.bytes(size)};
        } else if(r < 55) {
            op = Op{Op::Delete, rng.below(24)};
        } else if(r < 65) {
            op = Op{Op::WriteCounter, 100 + rng.below(8), {}, uint32_t(rng.next())};
        } else {
            op = Op{Op::Increment, 100 + rng.below(8)};
        }
        Nvm3Status expected = Nvm3StatusOk;
        if(op.type == Op::Increment) {
            auto it = model.find(op.key);
            if(it == model.end()) expected = Nvm3StatusErrorKeyNotFound;
            else if(it->second.value == UINT32_MAX) expected = Nvm3StatusErrorCounterOverflow;
        }
        Nvm3Status status = run_op(*store_, op);
        if(status == Nvm3StatusErrorStorageFull && op.type == Op::Write) continue; // a big write near the limit
        ASSERT_EQ(status, expected) << "op " << i;
        if(status == Nvm3StatusOk) apply_op(model, op);
        if(i % 250 == 249) {
            compactions += store_->get_stats().compactions;
            EXPECT_FALSE(reopen().anything());
            ASSERT_EQ(read_all(*store_), model) << "after op " << i;
        }
    }
    EXPECT_EQ(read_all(*store_), model);
    EXPECT_GT(compactions, 100u);
}

TEST_F(StoreTest, FullStoreFailsCleanlyAndDeletesGiveSpaceBack) {
    Rng rng(3);
    Model model;
    ASSERT_EQ(store_->write_counter(0x87400, 0), Nvm3StatusOk);
    apply_op(model, Op{Op::WriteCounter, 0x87400, {}, 0});
    uint32_t key = 0;
    Nvm3Status status;
    for(;;) {
        Op op{Op::Write, key, rng.bytes(NVM3_MAX_OBJECT_SIZE)};
        status = run_op(*store_, op);
        if(status != Nvm3StatusOk) break;
        apply_op(model, op);
        key++;
    }
    EXPECT_EQ(status, Nvm3StatusErrorStorageFull);
    EXPECT_GE(key, 6u);
    EXPECT_LE(store_->get_stats().live_bytes, nvm3::kLiveLimit);
    // Smaller objects still fit into what is left, until that runs out too.
    for(;;) {
        Op op{Op::Write, 0x1000 + key, rng.bytes(100)};
        status = run_op(*store_, op);
        if(status != Nvm3StatusOk) break;
        apply_op(model, op);
        key++;
    }
    EXPECT_EQ(status, Nvm3StatusErrorStorageFull);
    EXPECT_EQ(read_all(*store_), model) << "a refused write changes nothing";

    // A full store still counts and deletes.
    for(int i = 0; i < 3000; i++) ASSERT_EQ(store_->increment_counter(0x87400, nullptr), Nvm3StatusOk) << i;
    model[0x87400].value = 3000;
    ASSERT_EQ(store_->delete_object(0), Nvm3StatusOk);
    ASSERT_EQ(store_->delete_object(1), Nvm3StatusOk);
    model.erase(0);
    model.erase(1);
    Op again{Op::Write, 0, rng.bytes(NVM3_MAX_OBJECT_SIZE)};
    ASSERT_EQ(run_op(*store_, again), Nvm3StatusOk);
    apply_op(model, again);
    EXPECT_EQ(read_all(*store_), model);
    reopen();
    EXPECT_EQ(read_all(*store_), model);
}

// Near the limit, overwrites of every size come and go for a long time: a write is refused
// only when it would grow live data past the limit, never because compaction is stuck.
TEST_F(StoreTest, NearFullChurnNeverStalls) {
    Rng rng(11);
    Model model;
    int refused = 0;
    for(int i = 0; i < 6000; i++) {
        uint32_t key = rng.below(40);
        size_t size = rng.below(4) == 0 ? rng.below(NVM3_MAX_OBJECT_SIZE + 1) : rng.below(1200);
        Op op = rng.below(10) == 0 ? Op{Op::Increment, 1000} : Op{Op::Write, key, rng.bytes(size)};
        if(op.type == Op::Increment && !model.count(1000)) op = Op{Op::WriteCounter, 1000, {}, 0};
        nvm3::Stats before = store_->get_stats();
        Nvm3Status status = run_op(*store_, op);
        if(status == Nvm3StatusErrorStorageFull) {
            ASSERT_EQ(op.type, Op::Write) << "op " << i << ": small updates always fit";
            auto it = model.find(key);
            uint32_t old = it == model.end() ? 0 : nvm3::data_record_size(it->second.size);
            uint32_t grow = nvm3::data_record_size(size);
            ASSERT_TRUE(before.live_bytes + grow > nvm3::kLiveLimit ||
                        before.live_bytes - old + grow > nvm3::kLiveLimit - nvm3::kSmallRecordSize)
                << "op " << i << " refused with " << before.live_bytes << " live bytes";
            refused++;
            continue;
        }
        ASSERT_EQ(status, Nvm3StatusOk) << "op " << i;
        apply_op(model, op);
    }
    EXPECT_GT(refused, 100) << "the workload should press against the limit";
    EXPECT_EQ(read_all(*store_), model);
    reopen();
    EXPECT_EQ(read_all(*store_), model);
}

TEST_F(StoreTest, TooManyObjects) {
    for(uint32_t key = 0; key < NVM3_MAX_OBJECTS; key++) ASSERT_EQ(store_->write_counter(key, key), Nvm3StatusOk);
    EXPECT_EQ(store_->write_counter(NVM3_MAX_OBJECTS, 0), Nvm3StatusErrorTooManyObjects);
    EXPECT_EQ(store_->write_counter(7, 70), Nvm3StatusOk) << "replacing needs no new entry";
    EXPECT_EQ(store_->delete_object(8), Nvm3StatusOk);
    EXPECT_EQ(store_->write_counter(NVM3_MAX_OBJECTS, 0), Nvm3StatusOk);
    reopen();
    EXPECT_EQ(store_->get_stats().objects, NVM3_MAX_OBJECTS);
}

TEST_F(StoreTest, EraseAllRemovesEverything) {
    Rng rng(5);
    for(uint32_t key = 0; key < 30; key++) ASSERT_EQ(store_->write_data(key, rng.bytes(900).data(), 900), Nvm3StatusOk);
    ASSERT_EQ(store_->erase_all(), Nvm3StatusOk);
    EXPECT_TRUE(read_all(*store_).empty());
    for(uint32_t p = 0; p < nvm3::kPageCount; p++) {
        const uint8_t* page = flash_sim_get_data(flash_.get()) + p * nvm3::kPageSize;
        EXPECT_TRUE(std::all_of(page, page + nvm3::kPageSize, [](uint8_t b) { return b == 0xFF; })) << p;
    }
    ASSERT_EQ(store_->write_counter(4, 4), Nvm3StatusOk);
    reopen();
    EXPECT_EQ(read_all(*store_), (Model{{4, Object{Nvm3ObjectKindCounter, 0, 0, 4}}}));
}

TEST_F(StoreTest, WearIsSpreadOverAllPages) {
    ASSERT_EQ(store_->write_counter(1, 0), Nvm3StatusOk);
    uint8_t bond[116] = {1};
    ASSERT_EQ(store_->write_data(0x10001, bond, sizeof(bond)), Nvm3StatusOk); // never rewritten
    for(int i = 0; i < 20000; i++) ASSERT_EQ(store_->increment_counter(1, nullptr), Nvm3StatusOk);
    uint32_t lo = UINT32_MAX, hi = 0;
    for(uint32_t p = 0; p < nvm3::kPageCount; p++) {
        lo = std::min(lo, flash_sim_get_erase_count(flash_.get(), p));
        hi = std::max(hi, flash_sim_get_erase_count(flash_.get(), p));
    }
    EXPECT_GE(lo, 4u);
    EXPECT_LE(hi - lo, 1u);
}

// Images the store never wrote: it opens what it can, returns nothing it did not write,
// and keeps working.
TEST_F(StoreTest, DamagedImagesOpenPartiallyAndKeepWorking) {
    Rng rng(99);
    // A history of versions per key, so that any object the store returns can be checked.
    std::map<uint32_t, std::set<uint64_t>> versions;
    for(int i = 0; i < 400; i++) {
        uint32_t key = rng.below(16);
        auto data = rng.bytes(rng.below(8) == 0 ? 3000 : rng.below(200));
        ASSERT_EQ(store_->write_data(key, data.data(), data.size()), Nvm3StatusOk);
        versions[key].insert(hash_bytes(data.data(), data.size()));
    }
    const std::vector<uint8_t> good = image();

    nvm3::OpenReport report;
    auto check_and_use = [&](const char* what) {
        report = reopen();
        for(const auto& [key, object] : read_all(*store_)) {
            ASSERT_EQ(object.kind, Nvm3ObjectKindData) << what;
            EXPECT_TRUE(versions[key].count(object.hash)) << what << ": key " << key << " holds data never written";
        }
        for(uint32_t key = 200; key < 230; key++) {
            auto data = rng.bytes(300);
            ASSERT_EQ(store_->write_data(key, data.data(), data.size()), Nvm3StatusOk) << what;
            versions[key].insert(hash_bytes(data.data(), data.size()));
        }
        ASSERT_EQ(store_->write_counter(300, 1), Nvm3StatusOk);
        auto after = read_all(*store_);
        reopen();
        EXPECT_EQ(read_all(*store_), after) << what;
        ASSERT_EQ(store_->delete_object(300), Nvm3StatusOk);
    };

    std::vector<uint8_t> noise = rng.bytes(good.size());
    flash_sim_load(flash_.get(), noise.data(), noise.size());
    check_and_use("random bytes");
    EXPECT_GT(report.pages_erased, 0u);

    for(size_t keep : {size_t{0}, size_t{100}, good.size() / 3, good.size() / 2 + 7, good.size() - 4}) {
        flash_sim_load(flash_.get(), good.data(), keep); // a truncated image: the rest reads erased
        check_and_use("truncated");
    }
    for(int round = 0; round < 30; round++) {
        std::vector<uint8_t> flipped = good;
        for(int f = 0; f < 1 + round % 5; f++) flipped[rng.below(uint32_t(flipped.size()))] ^= uint8_t(1 << rng.below(8));
        flash_sim_load(flash_.get(), flipped.data(), flipped.size());
        check_and_use("bit flips");
    }
    // Valid page headers around garbage, and pages claiming the whole ring.
    std::vector<uint8_t> forged = good;
    for(uint32_t p = 0; p < nvm3::kPageCount; p++) {
        std::copy(good.begin(), good.begin() + nvm3::kPageHeaderSize, forged.begin() + p * nvm3::kPageSize);
    }
    flash_sim_load(flash_.get(), forged.data(), forged.size());
    check_and_use("repeated header");
}

} // namespace
