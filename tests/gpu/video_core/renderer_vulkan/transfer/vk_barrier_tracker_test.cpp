// The barrier tracker: the cases of its contract as one table, and a
// randomised comparison with a plain ordered-map model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "video_core/renderer_vulkan/transfer/vk_barrier_tracker.h"

namespace {

using Vulkan::Access;
using Vulkan::AddressRange;
using Vulkan::BarrierTracker;

// Feeds a range tracker inserts and queries and compares its answers with known ones, first from
// short scripted lists of Op and then from a plain map model given the same random calls. A range
// belongs to a key and an access kind, and ranges merge only within the same pair of the two.
// SameTreeKeys supplies two keys that land in one tree, so that a merge across keys would show up
// in both tests. Validate is called while the tracker is still filled, before Clear empties it.
struct Op {
    bool insert; // else a query
    u64 key;
    u64 first;
    // Inclusive: a range 0..99 holds address 99 but not 100.
    u64 last;
    Access kind;
    bool found = false; // queries only
};

// Two keys that share a tree.
std::pair<u64, u64> SameTreeKeys() {
    const u64 a = 0x1000;
    // Searches upward in steps of 8 with no end of its own, so it relies on a later key falling
    // into the tree of `a`. Only the trees for reads are compared.
    for (u64 b = a + 8;; b += 8) {
        if (BarrierTracker::TreeOf(b, Access::Read) == BarrierTracker::TreeOf(a, Access::Read)) {
            return {a, b};
        }
    }
}

TEST(BarrierTracker, ContractCases) {
    const auto [k, k2] = SameTreeKeys();
    constexpr Access R = Access::Read;
    constexpr Access W = Access::Write;
    struct Case {
        const char* what;
        std::vector<Op> ops;
    };
    // In the bridging case 50..250 joins 0..99 and 200..299 into 0..299, so 120..130 is found and
    // 300 is not. In the shared-tree case a merge that ignored the key would make 120..140 visible
    // under `k`, which only holds 0..99.
    const std::vector<Case> cases = {
        {"touching ranges stay separate",
         {{true, k, 0, 99, R}, {true, k, 100, 199, R}, {false, k, 99, 100, R, true}, {false, k, 200, 300, R, false}}},
        {"overlap widens",
         {{true, k, 0, 99, R}, {true, k, 50, 149, R}, {false, k, 149, 149, R, true}, {false, k, 150, 150, R, false}}},
        {"bridging merge",
         {{true, k, 0, 99, R},
          {true, k, 200, 299, R},
          {true, k, 50, 250, R},
          {false, k, 120, 130, R, true},
          {false, k, 299, 299, R, true},
          {false, k, 300, 400, R, false}}},
        {"contained changes nothing",
         {{true, k, 0, 99, R}, {true, k, 10, 20, R}, {false, k, 0, 0, R, true}, {false, k, 100, 100, R, false}}},
        {"read and write trees apart",
         {{true, k, 0, 99, R}, {false, k, 0, 99, W, false}, {true, k, 0, 9, W}, {false, k, 5, 5, W, true}}},
        {"shared tree never merges keys",
         {{true, k, 0, 99, R}, {true, k2, 50, 149, R}, {false, k, 120, 140, R, false}, {false, k2, 10, 40, R, false},
          {false, k2, 120, 140, R, true}}},
    };
    for (const Case& c : cases) {
        BarrierTracker tracker;
        for (const Op& op : c.ops) {
            const AddressRange range{op.key, op.first, op.last};
            if (op.insert) {
                tracker.InsertRange(range, op.kind);
            } else {
                EXPECT_EQ(tracker.FindRange(range, op.kind), op.found)
                    << c.what << ": " << op.first << ".." << op.last;
            }
        }
        EXPECT_TRUE(tracker.Validate()) << c.what;
        tracker.Clear();
        // The query spans every address, so a single read range left under this key would be
        // found.
        EXPECT_FALSE(tracker.FindRange({k, 0, ~u64{0}}, Access::Read)) << c.what << ": after Clear";
    }
}

// Disjoint merged intervals per (key, kind): the model the tracker must match.
class Model {
public:
    void Insert(u64 key, u64 first, u64 last, Access kind) {
        auto& m = sets[{key, kind}];
        // Gives the first interval that starts at or after `first`; the one before it may still
        // reach into the new range. With 0..99 and 200..299 stored, inserting 50..250 lands on
        // 200, steps back because 99 >= 50, absorbs both and stores 0..299.
        auto it = m.lower_bound(first);
        if (it != m.begin() && std::prev(it)->second >= first) {
            --it;
        }
        while (it != m.end() && it->first <= last) {
            first = std::min(first, it->first);
            // Growing `last` here cannot pull in a further interval, because the stored ones are
            // disjoint and the next starts beyond the end just taken.
            last = std::max(last, it->second);
            it = m.erase(it);
        }
        m[first] = last;
    }
    bool Find(u64 key, u64 first, u64 last, Access kind) const {
        const auto s = sets.find({key, kind});
        if (s == sets.end()) {
            return false;
        }
        // The interval before this point is the last one starting at or below `last`. As the
        // intervals are disjoint and sorted, it also has the highest end of those, so looking at
        // this one is enough.
        auto it = s->second.upper_bound(last);
        return it != s->second.begin() && std::prev(it)->second >= first;
    }
    void Clear() { sets.clear(); }

private:
    std::map<std::pair<u64, Access>, std::map<u64, u64>> sets;
};

TEST(BarrierTracker, MatchesAnOrderedMapModel) {
    // The fixed seed makes a failing round repeat in the same way.
    std::mt19937_64 rng(12345);
    BarrierTracker tracker;
    Model model;
    std::vector<u64> keys;
    const auto [a, b] = SameTreeKeys();
    // The first two keys share a tree for reads, which exercises keeping keys apart inside one
    // tree.
    keys = {a, b, 0x7f0012345680, 0x7f00123456c0, 0x5555aaaa0000};
    u64 most_nodes = 0;
    for (int round = 0; round < 40; ++round) {
        const int inserts = 200 + static_cast<int>(rng() % 4000);
        for (int i = 0; i < inserts; ++i) {
            const u64 key = keys[rng() % keys.size()];
            const Access kind = rng() % 2 ? Access::Read : Access::Write;
            const u64 first = rng() % 100000;
            // About one range in eight may reach up to 4999 past its start and bridge many others;
            // the rest reach at most 59 past it.
            const u64 last = first + rng() % (rng() % 8 == 0 ? 5000 : 60);
            tracker.InsertRange({key, first, last}, kind);
            model.Insert(key, first, last, kind);
            // Queries run after the first insert and after every 64th one from there, 32 at a
            // time, so the two are compared while the ranges are still building up.
            if (i % 64 == 0) {
                for (int q = 0; q < 32; ++q) {
                    const u64 qk = keys[rng() % keys.size()];
                    const Access qa = rng() % 2 ? Access::Read : Access::Write;
                    const u64 qf = rng() % 101000;
                    const u64 ql = qf + rng() % 100;
                    // Stops at the first difference, as the answers after it would say little.
                    ASSERT_EQ(tracker.FindRange({qk, qf, ql}, qa), model.Find(qk, qf, ql, qa))
                        << "round " << round << " insert " << i;
                }
            }
        }
        ASSERT_TRUE(tracker.Validate()) << "round " << round;
        most_nodes = std::max(most_nodes, tracker.NodeCount());
        // Clear releases only the roots' children at once, whatever the size.
        const u64 free_before = tracker.FreeCount();
        tracker.Clear();
        model.Clear();
        // A root has at most two children, so two per tree bounds what Clear may release at once.
        EXPECT_LE(tracker.FreeCount() - free_before, 2u * BarrierTracker::kTrees);
    }
    // Reuse keeps the pool from growing with every round.
    EXPECT_LT(tracker.NodeCount(), 3 * most_nodes / 2 + 1000);
}

} // namespace
