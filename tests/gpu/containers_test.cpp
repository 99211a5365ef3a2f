/*
 * Checks three containers: a slot vector that hands out indices, a wrapper for move-only
 * callables, and an object pool built from chunks. The slot tests fix which index the next insert
 * gets and how capacity grows; the pool tests fix where objects live and what a release leaves
 * behind. Lifetimes are observed from outside, through shared_ptr use counts or a destructor that
 * writes to a list, so a value destroyed late, twice or not at all shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/object_pool.h"
#include "common/slot_vector.h"
#include "common/unique_function.h"

namespace {

TEST(SlotVector, ReusesTheLastFreedSlotFirst) {
    Common::SlotVector<std::string> slots;
    slots.Reserve(2048);
    const Common::SlotId a = slots.insert("a");
    const Common::SlotId b = slots.insert("b");
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(b.index, 1u);
    slots.erase(a);
    EXPECT_FALSE(slots.is_allocated(a));
    EXPECT_EQ(slots.insert("c").index, 0u);
    // Slot 0 went to "c" and slot 1 still holds "b", so the first untouched slot, 2, is next.
    const Common::SlotId d = slots.insert("d");
    EXPECT_EQ(d.index, 2u);
    // Freed slots are reused like a stack: 1 is freed, then 2, so "e" takes 2 and "f" takes 1.
    slots.erase(b);
    slots.erase(d);
    EXPECT_EQ(slots.insert("e").index, 2u); // last freed, first reused
    EXPECT_EQ(slots.insert("f").index, 1u);
    EXPECT_EQ(slots[Common::SlotId{0}], "c");
    EXPECT_EQ(slots.capacity(), 2048u);
}

TEST(SlotVector, GrowsByDoublingAndKeepsIndices) {
    // unique_ptr cannot be copied, so growth has to move the stored values into the new storage.
    Common::SlotVector<std::unique_ptr<int>> slots;
    EXPECT_EQ(slots.insert(std::make_unique<int>(0)).index, 0u); // capacity 0 reserves one slot
    EXPECT_EQ(slots.capacity(), 1u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(slots.insert(std::make_unique<int>(i)).index, static_cast<u32>(i));
    }
    // Capacity goes 1, 2, 4: the inserts of 1 and 2 each double it, and the insert of 3 still
    // fits.
    EXPECT_EQ(slots.capacity(), 4u);
    EXPECT_EQ(slots.insert(std::make_unique<int>(4)).index, 4u); // capacity 4 reserves 8
    EXPECT_EQ(slots.capacity(), 8u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(*slots[Common::SlotId{i}], static_cast<int>(i)); // values moved to the same index
    }
}

TEST(SlotVector, DestroysStoredValues) {
    auto counter = std::make_shared<int>(0);
    {
        Common::SlotVector<std::shared_ptr<int>> slots;
        const auto first = slots.insert(counter);
        const auto second = slots.insert(counter);
        const auto third = slots.insert(counter);
        EXPECT_NE(first, third);
        slots.erase(second);
        // The local counter plus slots first and third make 3; erase has to destroy the value at
        // once, not when the slot is reused.
        EXPECT_EQ(counter.use_count(), 3);
    }
    // The vector's end drops the two live values and must not touch the erased slot again.
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(UniqueFunction, HoldsMoveOnlyCallables) {
    auto value = std::make_unique<int>(41);
    Common::UniqueFunction<int, int> add([v = std::move(value)](int x) { return *v + x; });
    EXPECT_EQ(add(1), 42);
    Common::UniqueFunction<int, int> moved(std::move(add));
    // Reading add after the move is deliberate: a moved-from function must test as empty.
    EXPECT_FALSE(add);
    EXPECT_EQ(moved(2), 43);

    std::vector<Common::UniqueFunction<void>> jobs;
    int runs = 0;
    jobs.emplace_back([&runs] { ++runs; });
    jobs.emplace_back([&runs] { runs += 10; });
    for (auto& job : jobs) {
        job();
    }
    EXPECT_EQ(runs, 11);
}

TEST(ObjectPool, ObjectsStayInPlaceAcrossChunks) {
    auto counter = std::make_shared<int>(0);
    struct Node {
        explicit Node(std::shared_ptr<int> c, int v) : counter(std::move(c)), value(v) {}
        std::shared_ptr<int> counter;
        int value;
    };
    {
        // Ten objects in chunks of four fill 4, 4 and 2 slots, so the pool grows twice while
        // earlier pointers are held.
        Common::ObjectPool<Node> pool(4);
        std::vector<Node*> nodes;
        for (int i = 0; i < 10; ++i) {
            nodes.push_back(pool.Create(counter, i));
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(nodes[i]->value, i);
        }
        // One local reference plus one for each of the ten nodes.
        EXPECT_EQ(counter.use_count(), 11);
        pool.ReleaseContents();
        // The release runs the destructors although the pool lives on; the pointers in nodes must
        // not be followed after it.
        EXPECT_EQ(counter.use_count(), 1);
        EXPECT_EQ(pool.Create(counter, 99)->value, 99);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

// A release folds a grown pool into one chunk sized for the whole previous
// use; a pool whose first chunk never filled keeps it.
TEST(ObjectPool, ReleaseKeepsOneChunkForThePreviousUse) {
    // The folded size is the sum of the old chunks, not the object count: 70 objects used 32 + 32
    // + 32, which gives 96.
    struct Case {
        int used;
        std::vector<std::size_t> chunks_before, chunks_after;
    } cases[] = {
        {70, {32, 32, 32}, {96}},
        {32, {32}, {32}}, // exactly full: the first chunk is the whole use
        {33, {32, 32}, {64}},
        {10, {32}, {32}},
        {0, {32}, {32}},
    };
    for (const Case& c : cases) {
        Common::ObjectPool<int> pool(32);
        for (int i = 0; i < c.used; ++i) {
            *pool.Create() = i;
        }
        EXPECT_EQ(pool.ChunkSizes(), c.chunks_before) << c.used;
        pool.ReleaseContents();
        EXPECT_EQ(pool.ChunkSizes(), c.chunks_after) << c.used;
        EXPECT_EQ(pool.Used(), 0u);
    }

    // The same use again needs no new chunk; more than that adds chunks of
    // the pool's chunk size.
    Common::ObjectPool<int> pool(32);
    for (int i = 0; i < 70; ++i) {
        (void)pool.Create();
    }
    pool.ReleaseContents();
    // The 96 creations exactly fill the folded chunk, so only the 97th adds one of 32; the next
    // release folds 96 + 32 into 128.
    for (int i = 0; i < 96; ++i) {
        (void)pool.Create();
    }
    EXPECT_EQ(pool.ChunkSizes(), (std::vector<std::size_t>{96}));
    (void)pool.Create();
    EXPECT_EQ(pool.ChunkSizes(), (std::vector<std::size_t>{96, 32}));
    pool.ReleaseContents();
    EXPECT_EQ(pool.ChunkSizes(), (std::vector<std::size_t>{128}));
}

// Objects are destroyed in chunk order, slot order, by a release and by the
// pool's end.
TEST(ObjectPool, DestroysInCreationOrder) {
    // Declared before the pool because the destructors still write to it when the pool ends.
    std::vector<int> order;
    struct Noted {
        Noted(std::vector<int>* o, int v) : out(o), value(v) {}
        ~Noted() { out->push_back(value); }
        std::vector<int>* out;
        int value;
    };
    {
        Common::ObjectPool<Noted> pool(2);
        for (int i = 0; i < 5; ++i) {
            (void)pool.Create(&order, i);
        }
        pool.ReleaseContents();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        (void)pool.Create(&order, 7);
    }
    // Only 7 is added when the pool ends: the five objects already released are not destroyed a
    // second time.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 7}));
}

} // namespace
