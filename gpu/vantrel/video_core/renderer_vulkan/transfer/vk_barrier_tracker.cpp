/*
 * Keeps sets of disjoint byte ranges and answers whether a given range overlaps one of them.
 * InsertRange picks a tree by key and lets InsertNode either add a node or report an overlapping
 * one, which is then widened in place or merged with its neighbours. As the ranges of a tree stay
 * disjoint and sorted by key and start, a search follows a single path. The root of tree t stays
 * in slot t, so rotations and removals move ranges between slots instead.
 */
#include "video_core/renderer_vulkan/transfer/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

namespace Vulkan {

u32 BarrierTracker::TreeOf(u64 key, Access kind) {
    // Read trees are 1 to 32 and write trees 33 to 64, so a tree number is also its root's slot.
    // Key 1 gives p = 93887, whose mixed low five bits are 30, hence tree 31 for reads and 63 for
    // writes. Different keys can share a tree, so node comparisons include the key.
    const u64 p = key * 93887;
    const u32 tree = static_cast<u32>((p ^ (p >> 16)) & 31) + 1;
    return kind == Access::Write ? tree + 32 : tree;
}

BarrierTracker::BarrierTracker() {
    nodes.reserve(1024);
    // Slot 0 becomes the null node first, so the loop's allocations land exactly in slots 1 to 64,
    // the roots.
    nodes.emplace_back();
    for (u32 i = 0; i < kTrees; ++i) {
        AllocateNode();
    }
}

u32 BarrierTracker::AllocateNode() {
    if (!free_list.empty()) {
        // A free slot may still head an abandoned subtree: its children must be listed before its
        // links are wiped, or the pool would lose them.
        const u32 index = free_list.back();
        free_list.pop_back();
        // The null node is never a child worth releasing: reusing it would
        // hand out node 0 as live.
        if (const u32 left = Left(index)) {
            free_list.push_back(left);
        }
        if (const u32 right = Right(index)) {
            free_list.push_back(right);
        }
        nodes[index].links = 0;
        return index;
    }
    nodes.emplace_back();
    return static_cast<u32>(nodes.size() - 1);
}

void BarrierTracker::FreeNode(u32 index) {
    if (index != 0) {
        free_list.push_back(index);
    }
}

void BarrierTracker::Clear() {
    root_mask = 0;
    // Each pass drops the lowest set bit: a child_mask of 0b1010 visits roots 2 and 4. Trees
    // holding just a root need no visit, as InsertNode resets the links of a tree that is not
    // live.
    for (u64 mask = child_mask; mask != 0; mask &= mask - 1) {
        const u32 root = static_cast<u32>(std::countr_zero(mask)) + 1;
        if (nodes[root].links != 0) {
            if (const u32 left = Left(root)) {
                free_list.push_back(left);
            }
            if (const u32 right = Right(root)) {
                free_list.push_back(right);
            }
            nodes[root].links = 0;
        }
    }
    child_mask = 0;
}

bool BarrierTracker::FindRange(const AddressRange& range, Access kind) const {
    return FindNode(range, TreeOf(range.key, kind)) != 0;
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 tree) const {
    if (tree == 0 || !Live(tree)) {
        return 0;
    }
    for (u32 n = tree; n != 0;) {
        const AddressRange& r = nodes[n].range;
        if (r.Overlaps(range)) {
            return n;
        }
        // Without an overlap, a smaller start under the same key means that r lies wholly below
        // the range.
        const bool right = r.key == range.key ? r.first < range.first : r.key < range.key;
        n = right ? Right(n) : Left(n);
    }
    return 0;
}

// Returns 0 after adding the range, or the slot of an overlapping node with the tree unchanged.
u32 BarrierTracker::InsertNode(const AddressRange& range, u32 tree) {
    const u64 bit = u64{1} << (tree - 1);
    if (!Live(tree)) {
        nodes[tree].range = range;
        nodes[tree].links = 0;
        root_mask |= bit;
        return 0;
    }
    u32 parent = 0;
    bool right = false;
    for (u32 n = tree; n != 0;) {
        const AddressRange& r = nodes[n].range;
        if (r.Overlaps(range)) {
            return n;
        }
        right = r.key == range.key ? r.first < range.first : r.key < range.key;
        parent = n;
        n = right ? Right(n) : Left(n);
    }
    const u32 z = AllocateNode();
    if (right) {
        SetRight(parent, z);
    } else {
        SetLeft(parent, z);
    }
    nodes[z].links = 1;
    SetParent(z, parent);
    nodes[z].range = range;
    // A red node directly below the black root breaks no colour rule. Bit 0 set on the root is
    // RemoveNode's mark, after which colours no longer describe the balance.
    if (parent != tree && !(nodes[tree].links & 1)) {
        RebalancePostInsert(z, tree);
    }
    child_mask |= bit;
    return 0;
}

void BarrierTracker::InsertRange(const AddressRange& range, Access kind) {
    const u32 tree = TreeOf(range.key, kind);
    const u32 o = InsertNode(range, tree);
    if (o == 0) {
        return;
    }
    const AddressRange have = nodes[o].range;
    if (have.first <= range.first && range.last <= have.last) {
        return;
    }
    u32 other = 0;
    // Only the bytes sticking out of the found node need a search. With [100, 199] stored,
    // inserting [50, 149] looks for [50, 99]; if nothing is there, the node becomes [50, 199].
    if (range.first < have.first) {
        other = FindNode({range.key, range.first, have.first - 1}, tree);
    }
    if (other == 0 && range.last > have.last) {
        other = FindNode({range.key, have.last + 1, range.last}, tree);
    }
    if (other == 0) {
        // No other range of the key lies in the widened span: order holds.
        nodes[o].range.first = std::min(have.first, range.first);
        nodes[o].range.last = std::max(have.last, range.last);
        return;
    }
    AddressRange merged = range;
    // Searching for the original range is enough, because whatever merged gains beyond it came
    // from stored ranges, which overlap no others. With [0, 99] and [200, 299] stored, inserting
    // [50, 249] removes both and adds [0, 299].
    for (u32 m = o; m != 0; m = FindNode(range, tree)) {
        merged.first = std::min(merged.first, nodes[m].range.first);
        merged.last = std::max(merged.last, nodes[m].range.last);
        RemoveNode(m, tree);
    }
    InsertNode(merged, tree);
}

// Deletion without a fix-up: a removed black node marks the tree, which then
// stays an ordinary ordered tree until it is emptied.
void BarrierTracker::RemoveNode(u32 x, u32 tree) {
    u32 d = x;
    if (Left(x) != 0 && Right(x) != 0) {
        u32 s = Right(x);
        while (Left(s) != 0) {
            s = Left(s);
        }
        // The successor has no left child, so the slot that really goes has at most one child.
        nodes[x].range = nodes[s].range;
        d = s;
    }
    if (!Red(d) && d != tree) {
        nodes[tree].links |= 1;
    }
    const u32 k = Left(d) != 0 ? Left(d) : Right(d);
    if (k != 0) {
        const u32 kl = Left(k);
        const u32 kr = Right(k);
        const bool k_red = Red(k);
        nodes[d].range = nodes[k].range;
        SetLeft(d, kl);
        SetRight(d, kr);
        // The root's bit 0 carries the mark, so the child's colour must not overwrite it.
        if (d != tree) {
            SetRed(d, k_red);
        }
        if (kl != 0) {
            SetParent(kl, d);
        }
        if (kr != 0) {
            SetParent(kr, d);
        }
        // The grandchildren now hang below d; stale links here would make AllocateNode release
        // them while in use.
        nodes[k].links = 0;
        FreeNode(k);
        return;
    }
    if (d == tree) {
        const u64 bit = u64{1} << (tree - 1);
        root_mask &= ~bit;
        child_mask &= ~bit;
        return;
    }
    const u32 p = Parent(d);
    if (Left(p) == d) {
        SetLeft(p, 0);
    } else {
        SetRight(p, 0);
    }
    nodes[d].links = 0;
    FreeNode(d);
}

// Rotations exchange the ranges of the two slots, so that the upper slot
// stays on top and a tree's root never leaves its slot. `side` is the
// direction of the rotation (0 left, 1 right); y is x's child on the other.
void BarrierTracker::Rotate(u32 x, u32 tree, u32 side) {
    const u32 other = side ^ 1;
    const u32 y = Child(x, other);
    const u32 a = Child(x, side);
    const u32 b = Child(y, side);
    const u32 c = Child(y, other);
    const bool x_red = Red(x);
    const bool y_red = Red(y);
    // A left rotation keeps the in-order sequence a, x, b, y, c: slot y takes x's range with a and
    // b below it, slot x takes y's range with c.
    SetChild(y, side, a);
    SetChild(y, other, b);
    SetParent(y, x);
    if (a != 0) {
        SetParent(a, y);
    }
    if (b != 0) {
        SetParent(b, y);
    }
    SetChild(x, side, y);
    SetChild(x, other, c);
    if (c != 0) {
        SetParent(c, x);
    }
    // Colours travel with the ranges, but the root stays black.
    SetRed(x, x == tree ? false : y_red);
    SetRed(y, x_red);
    std::swap(nodes[x].range, nodes[y].range);
}

void BarrierTracker::RotateLeft(u32 x, u32 tree) {
    Rotate(x, tree, 0);
}

void BarrierTracker::RotateRight(u32 x, u32 tree) {
    Rotate(x, tree, 1);
}

void BarrierTracker::RebalancePostInsert(u32 z, u32 tree) {
    while (z != tree && Red(Parent(z))) {
        const u32 p = Parent(z);
        const u32 g = Parent(p);
        // side: where p hangs below g; the uncle is on the other side.
        const u32 side = Right(g) == p ? 1 : 0;
        const u32 u = Child(g, side ^ 1);
        if (u != 0 && Red(u)) {
            SetRed(p, false);
            SetRed(u, false);
            SetRed(g, true);
            z = g;
            continue;
        }
        if (Child(p, side ^ 1) == z) {
            // Slot z now holds p's former range and hangs below slot p.
            Rotate(p, tree, side);
        }
        SetRed(p, false);
        SetRed(g, true);
        // Slot g ends up black with z directly below it, which ends the loop. Starts 10, 20 and 30
        // added in turn leave 20 in the root slot and red nodes 10 and 30 below it.
        Rotate(g, tree, side ^ 1);
    }
    // Recolouring can climb to the root; left red, it would read as the removal mark and switch
    // off later rebalancing.
    SetRed(tree, false);
}

bool BarrierTracker::Validate() const {
    std::unordered_set<u32> seen;
    for (u32 tree = 1; tree <= kTrees; ++tree) {
        if (!Live(tree)) {
            continue;
        }
        // Iterative in-order walk checking order and parent links.
        std::vector<u32> stack;
        const AddressRange* previous = nullptr;
        u32 n = tree;
        while (n != 0 || !stack.empty()) {
            while (n != 0) {
                // A repeated index means a cycle or a slot shared between trees; stopping here
                // also keeps the walk finite.
                if (!seen.insert(n).second) {
                    return false;
                }
                const u32 l = Left(n);
                if (l != 0 && Parent(l) != n) {
                    return false;
                }
                stack.push_back(n);
                n = l;
            }
            n = stack.back();
            stack.pop_back();
            const AddressRange& r = nodes[n].range;
            if (TreeOf(r.key, tree > 32 ? Access::Write : Access::Read) != tree || r.first > r.last) {
                return false;
            }
            if (previous && (previous->key > r.key || (previous->key == r.key && previous->last >= r.first))) {
                return false;
            }
            previous = &r;
            const u32 rt = Right(n);
            if (rt != 0 && Parent(rt) != n) {
                return false;
            }
            n = rt;
        }
    }
    return !seen.contains(0);
}

} // namespace Vulkan
