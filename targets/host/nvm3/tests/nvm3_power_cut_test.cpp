// Power cuts at every flash operation of a long mixed sequence: whatever returned is there,
// the interrupted operation is there wholly or not at all, and the store keeps working.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "store_model.h"

using namespace nvm3_test;

namespace {

constexpr uint32_t kCounterKeys[] = {0x87400, 0x87401, 0x87402, 0x10001};

// Writes of every size up to the largest, overwrites, deletions, counters, and one
// erase-all; long enough for the ring to turn several times.
std::vector<Op> make_sequence() {
    Rng rng(2024);
    std::vector<Op> ops;
    auto create_counters = [&] {
        for(uint32_t key : kCounterKeys) ops.push_back(Op{Op::WriteCounter, key, {}, key & 0xFF});
    };
    create_counters();
    const uint32_t data_keys = 20;
    for(int i = 0; i < 950; i++) {
        if(i == 560) {
            ops.push_back(Op{Op::EraseAll});
            create_counters();
        }
        uint32_t r = rng.below(100);
        if(r < 45) {
            uint32_t s = rng.below(100);
            size_t size = s < 10   ? NVM3_MAX_OBJECT_SIZE
                          : s < 25 ? 1000 + rng.below(1500)
                          : s < 30 ? 0
                          : s < 80 ? 1 + rng.below(200)
                                   : 200 + rng.below(800);
            uint32_t key = rng.below(data_keys);
            ops.push_back(Op{Op::Write, key < 10 ? 0x87500 + key : key, rng.bytes(size)});
        } else if(r < 55) {
            uint32_t key = rng.below(data_keys);
            ops.push_back(Op{Op::Delete, key < 10 ? 0x87500 + key : key});
        } else if(r < 60) {
            ops.push_back(Op{Op::WriteCounter, kCounterKeys[rng.below(4)], {}, uint32_t(rng.below(1000000))});
        } else {
            ops.push_back(Op{Op::Increment, kCounterKeys[rng.below(4)]});
        }
    }
    return ops;
}

struct Reference {
    std::vector<Nvm3Status> statuses;
    std::vector<uint64_t> op_flash_operations; // per store operation
    uint64_t flash_operations;
    uint64_t compactions;
};

Reference run_reference(const std::vector<Op>& ops) {
    FlashPtr flash = make_flash();
    nvm3::Store store(flash.get());
    EXPECT_EQ(store.open(), Nvm3StatusOk);
    Reference ref;
    for(const Op& op : ops) {
        uint64_t before = flash_sim_get_operation_count(flash.get());
        ref.statuses.push_back(run_op(store, op));
        ref.op_flash_operations.push_back(flash_sim_get_operation_count(flash.get()) - before);
    }
    ref.flash_operations = flash_sim_get_operation_count(flash.get());
    ref.compactions = store.get_stats().compactions;
    return ref;
}

// Runs `ops` until the flash loses power; returns the index of the interrupted operation
// (ops.size() if none was) and leaves `model` with what had returned.
size_t run_until_cut(nvm3::Store& store, FlashSim* flash, const std::vector<Op>& ops, const Reference& ref,
                     Model& model) {
    for(size_t i = 0; i < ops.size(); i++) {
        Nvm3Status status = run_op(store, ops[i]);
        if(!flash_sim_has_power(flash)) return i;
        EXPECT_EQ(status, ref.statuses[i]) << "op " << i << " behaved differently before the cut";
        if(status == Nvm3StatusOk) apply_op(model, ops[i]);
    }
    return ops.size();
}

// After a cut: the store must hold exactly what had returned, with or without the
// interrupted operation. Counters are part of the state, so none can go backwards.
void expect_before_or_after(const Model& actual, const Model& before, const Op* interrupted, bool would_succeed,
                            const char* where) {
    Model after = before;
    if(interrupted && would_succeed) apply_op(after, *interrupted);
    EXPECT_TRUE(actual == before || actual == after) << where << ": the store holds a state that never was";
}

// More work on a recovered store, then another power-on: both must hold.
void keep_working(FlashSim* flash, Model& model, uint32_t salt) {
    auto store = std::make_unique<nvm3::Store>(flash);
    ASSERT_EQ(store->open(), Nvm3StatusOk);
    // Moving the largest object to a new key never needs more room than there was.
    auto largest = std::max_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
        return a.second.size < b.second.size;
    });
    if(largest != model.end() && largest->second.kind == Nvm3ObjectKindData) {
        Op del{Op::Delete, largest->first};
        Op write{Op::Write, NVM3_KEY_MAX, Rng(salt).bytes(largest->second.size)};
        ASSERT_EQ(run_op(*store, del), Nvm3StatusOk);
        apply_op(model, del);
        ASSERT_EQ(run_op(*store, write), Nvm3StatusOk);
        apply_op(model, write);
    }
    for(uint32_t key : kCounterKeys) {
        if(!model.count(key) || model[key].kind != Nvm3ObjectKindCounter) continue;
        Op inc{Op::Increment, key};
        ASSERT_EQ(run_op(*store, inc), Nvm3StatusOk);
        apply_op(model, inc);
    }
    ASSERT_EQ(read_all(*store), model);
    store = std::make_unique<nvm3::Store>(flash);
    ASSERT_EQ(store->open(), Nvm3StatusOk);
    ASSERT_EQ(read_all(*store), model);
}

TEST(PowerCut, EveryFlashOperationOfAMixedSequence) {
    const std::vector<Op> ops = make_sequence();
    const Reference ref = run_reference(ops);
    ASSERT_GE(ref.compactions, 100u) << "the sequence must turn the ring several times";
    ASSERT_GT(std::count(ref.statuses.begin(), ref.statuses.end(), Nvm3StatusOk), 900);
    printf("power cuts at %llu flash operations of %zu store operations (%llu compactions)\n",
           (unsigned long long)ref.flash_operations, ops.size(), (unsigned long long)ref.compactions);
    RecordProperty("cut_points", int(ref.flash_operations));

    FlashPtr flash = make_flash();
    for(uint64_t cut = 1; cut <= ref.flash_operations; cut++) {
        SCOPED_TRACE("cut at flash operation " + std::to_string(cut));
        flash_sim_load(flash.get(), nullptr, 0); // blank again
        Model model;
        size_t interrupted;
        {
            nvm3::Store store(flash.get());
            ASSERT_EQ(store.open(), Nvm3StatusOk);
            flash_sim_cut_power_after(flash.get(), cut, cut * 7919);
            interrupted = run_until_cut(store, flash.get(), ops, ref, model);
        }
        ASSERT_LT(interrupted, ops.size());
        flash_sim_power_on(flash.get());
        nvm3::Store store(flash.get());
        ASSERT_EQ(store.open(), Nvm3StatusOk);
        Model actual = read_all(store);
        expect_before_or_after(actual, model, &ops[interrupted], ref.statuses[interrupted] == Nvm3StatusOk,
                               "after one cut");
        if(HasFailure()) return;
        model = actual;
        keep_working(flash.get(), model, uint32_t(cut));
        if(HasFailure()) return;
    }
}

// Power failing again while the store recovers, and again after that.
TEST(PowerCut, CutsDuringRecovery) {
    const std::vector<Op> ops = make_sequence();
    const Reference ref = run_reference(ops);
    Rng rng(77);
    for(int scenario = 0; scenario < 150; scenario++) {
        SCOPED_TRACE("scenario " + std::to_string(scenario));
        FlashPtr flash = make_flash();
        Model model;
        size_t interrupted;
        {
            nvm3::Store store(flash.get());
            ASSERT_EQ(store.open(), Nvm3StatusOk);
            flash_sim_cut_power_after(flash.get(), 1 + rng.below(uint32_t(ref.flash_operations)), rng.next());
            interrupted = run_until_cut(store, flash.get(), ops, ref, model);
        }
        ASSERT_LT(interrupted, ops.size());
        const Op* pending = &ops[interrupted];
        bool pending_succeeds = ref.statuses[interrupted] == Nvm3StatusOk;
        // Up to three more cuts: during opening, or during the next few operations.
        for(int again = 0; again < 3; again++) {
            flash_sim_power_on(flash.get());
            flash_sim_cut_power_after(flash.get(), 1 + rng.below(6), rng.next());
            nvm3::Store store(flash.get());
            if(store.open() != Nvm3StatusOk) {
                ASSERT_FALSE(flash_sim_has_power(flash.get())) << "opening failed with power on";
                continue;
            }
            flash_sim_cut_power_after(flash.get(), 0, 0);
            Model actual = read_all(store);
            expect_before_or_after(actual, model, pending, pending_succeeds, "after repeated cuts");
            if(HasFailure()) return;
            model = actual;
            pending = nullptr;
            // The next operations of the sequence, one of them cut.
            flash_sim_cut_power_after(flash.get(), 1 + rng.below(4), rng.next());
            for(size_t i = interrupted + 1; i < ops.size() && flash_sim_has_power(flash.get()); i++) {
                Nvm3Status status = run_op(store, ops[i]);
                if(!flash_sim_has_power(flash.get())) {
                    pending = &ops[i];
                    pending_succeeds = true; // if it would have failed, the state check allows both anyway
                    interrupted = i;
                    break;
                }
                if(status == Nvm3StatusOk) apply_op(model, ops[i]);
                interrupted = i;
            }
            if(!pending) break;
        }
        flash_sim_power_on(flash.get());
        nvm3::Store store(flash.get());
        ASSERT_EQ(store.open(), Nvm3StatusOk);
        Model actual = read_all(store);
        expect_before_or_after(actual, model, pending, pending_succeeds, "at the end");
        if(HasFailure()) return;
        model = actual;
        keep_working(flash.get(), model, uint32_t(scenario));
        if(HasFailure()) return;
    }
}

// A compacted page holds an object and its deletion. Were an erase torn so that the deletion
// is gone and the object is not, the object must not come back.
TEST(PowerCut, TornEraseOfACompactedPageBringsNothingBack) {
    const uint32_t deleted_key = 5;
    std::vector<Op> ops = {Op{Op::Write, deleted_key, std::vector<uint8_t>(100, 0xDE)}, Op{Op::Delete, deleted_key}};
    for(uint32_t i = 0; i < 120; i++) ops.push_back(Op{Op::Write, 100 + i % 10, std::vector<uint8_t>(500, uint8_t(i))});
    const uint32_t first_page = 0; // a blank store starts on its least worn page, the first

    auto replay = [&](uint64_t cut_before) {
        FlashPtr flash = make_flash();
        nvm3::Store store(flash.get());
        EXPECT_EQ(store.open(), Nvm3StatusOk);
        if(cut_before) flash_sim_cut_power_before(flash.get(), cut_before);
        for(const Op& op : ops) {
            (void)run_op(store, op);
            if(!flash_sim_has_power(flash.get())) break;
        }
        return flash;
    };
    auto page_blank = [&](FlashSim* flash) {
        const uint8_t* page = flash_sim_get_data(flash) + first_page * nvm3::kPageSize;
        return std::all_of(page, page + nvm3::kPageSize, [](uint8_t b) { return b == 0xFF; });
    };
    // The flash operation that erases the first page.
    uint64_t erase_op = 0;
    uint64_t total = flash_sim_get_operation_count(replay(0).get());
    for(uint64_t k = 1; k < total && !erase_op; k++) {
        if(!page_blank(replay(k).get()) && page_blank(replay(k + 1).get())) erase_op = k;
    }
    ASSERT_NE(erase_op, 0u) << "the first page was never compacted";

    FlashPtr flash = replay(erase_op);
    std::vector<uint8_t> image(flash_sim_get_data(flash.get()), flash_sim_get_data(flash.get()) + NVM3_DEFAULT_FLASH_SIZE);
    // The erase reaches the deletion record (right after the 116-byte data record) and nothing else.
    uint32_t deletion = first_page * nvm3::kPageSize + nvm3::kPageHeaderSize + nvm3::data_record_size(100);
    std::fill(image.begin() + deletion, image.begin() + deletion + nvm3::kSmallRecordSize, 0xFF);
    flash_sim_load(flash.get(), image.data(), image.size());
    flash_sim_power_on(flash.get());

    nvm3::Store store(flash.get());
    ASSERT_EQ(store.open(), Nvm3StatusOk);
    EXPECT_EQ(store.get_object_info(deleted_key, nullptr, nullptr), Nvm3StatusErrorKeyNotFound);
    EXPECT_EQ(read_all(store).size(), 10u);
}

// The same store with its pages turned around the ring by `by` places.
std::vector<uint8_t> rotate(const std::vector<uint8_t>& image, uint32_t by) {
    std::vector<uint8_t> out(image.size());
    for(uint32_t p = 0; p < nvm3::kPageCount; p++) {
        std::copy_n(image.begin() + p * nvm3::kPageSize, nvm3::kPageSize,
                    out.begin() + (p + by) % nvm3::kPageCount * nvm3::kPageSize);
    }
    return out;
}

// For the heaviest operations (the erase-all and the writes that compact most), a cut at each
// of their flash operations followed by a cut at each flash operation of the recovery. The
// store is also turned around the ring, so that its log runs over the last page into the first.
TEST(PowerCut, EveryCutDuringRecoveryOfHeavyOperations) {
    const std::vector<Op> ops = make_sequence();
    const Reference ref = run_reference(ops);
    std::vector<size_t> chosen;
    for(size_t i = 0; i < ops.size(); i++) {
        if(ops[i].type == Op::EraseAll) chosen.push_back(i);
    }
    std::vector<size_t> by_weight(ops.size());
    for(size_t i = 0; i < ops.size(); i++) by_weight[i] = i;
    std::stable_sort(by_weight.begin(), by_weight.end(),
                     [&](size_t a, size_t b) { return ref.op_flash_operations[a] > ref.op_flash_operations[b]; });
    chosen.insert(chosen.end(), by_weight.begin(), by_weight.begin() + 3);
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

    // The flash image and content before each chosen operation.
    std::vector<std::vector<uint8_t>> images;
    std::vector<Model> models;
    {
        FlashPtr flash = make_flash();
        nvm3::Store store(flash.get());
        ASSERT_EQ(store.open(), Nvm3StatusOk);
        Model model;
        size_t next = 0;
        for(size_t i = 0; i < ops.size() && next < chosen.size(); i++) {
            if(i == chosen[next]) {
                const uint8_t* d = flash_sim_get_data(flash.get());
                images.emplace_back(d, d + NVM3_DEFAULT_FLASH_SIZE);
                models.push_back(model);
                next++;
            }
            if(run_op(store, ops[i]) == Nvm3StatusOk) apply_op(model, ops[i]);
        }
    }

    FlashPtr flash = make_flash();
    size_t combinations = 0;
    auto cut_twice = [&](size_t c, uint32_t turn) {
        const Op& op = ops[chosen[c]];
        bool succeeds = ref.statuses[chosen[c]] == Nvm3StatusOk;
        const std::vector<uint8_t> image = rotate(images[c], turn);
        for(uint64_t first = 1; first <= ref.op_flash_operations[chosen[c]]; first++) {
            flash_sim_load(flash.get(), image.data(), image.size());
            flash_sim_power_on(flash.get());
            {
                nvm3::Store store(flash.get());
                ASSERT_EQ(store.open(), Nvm3StatusOk);
                flash_sim_cut_power_after(flash.get(), first, first * 31);
                (void)run_op(store, op);
                ASSERT_FALSE(flash_sim_has_power(flash.get()));
            }
            const std::vector<uint8_t> torn(flash_sim_get_data(flash.get()),
                                            flash_sim_get_data(flash.get()) + NVM3_DEFAULT_FLASH_SIZE);
            for(uint64_t second = 1;; second++) {
                SCOPED_TRACE("operation " + std::to_string(chosen[c]) + ", turned " + std::to_string(turn) +
                             ", cuts at " + std::to_string(first) + " and " + std::to_string(second));
                flash_sim_load(flash.get(), torn.data(), torn.size());
                flash_sim_power_on(flash.get());
                flash_sim_cut_power_after(flash.get(), second, second * 17 + first);
                bool recovered = nvm3::Store(flash.get()).open() == Nvm3StatusOk;
                flash_sim_power_on(flash.get());
                nvm3::Store store(flash.get());
                ASSERT_EQ(store.open(), Nvm3StatusOk);
                expect_before_or_after(read_all(store), models[c], &op, succeeds, "after two cuts");
                if(HasFailure()) return;
                combinations++;
                if(recovered) break; // the recovery needed fewer flash operations
            }
        }
    };
    for(size_t c = 0; c < chosen.size(); c++) {
        for(uint32_t turn : {0u, 5u, 10u, 15u}) {
            cut_twice(c, turn);
            if(HasFailure()) return;
        }
    }
    printf("%zu pairs of cuts\n", combinations);
}

} // namespace
