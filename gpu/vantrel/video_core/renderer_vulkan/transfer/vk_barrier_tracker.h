// Which byte ranges of which buffers were read and written since the last
// pipeline barrier: 64 red-black trees (32 per access kind, chosen by a hash
// of the buffer) whose nodes live in one pooled array linked by 21-bit
// indices. Clearing costs one step per tree that had children; abandoned
// subtrees return to use one level at a time as their nodes are reused.
#pragma once

#include <vector>

#include "common/types.h"

namespace Vulkan {

// A range of one buffer: key is the buffer's identity, last is inclusive.
struct AddressRange {
    u64 key;
    u64 first;
    u64 last;
    bool Overlaps(const AddressRange& o) const { return key == o.key && last >= o.first && o.last >= first; }
};

enum class Access : u32 {
    Read = 1,
    Write = 2,
};

class BarrierTracker {
public:
    // Link fields hold 21 bits: the pool cannot name more nodes.
    static constexpr u64 kMaxNodes = (u64{1} << 21) - 1;
    static constexpr u32 kTrees = 64;

    struct Node {
        // Bit 0 red, 1-21 left, 22-42 right, 43-63 parent; index 0 is none.
        u64 links = 0;
        AddressRange range{};
    };

    BarrierTracker();

    // Afterwards every byte of the range is covered for the kind.
    void InsertRange(const AddressRange& range, Access kind);
    bool FindRange(const AddressRange& range, Access kind) const;
    void Clear();

    // True when one more insert could need a node the links cannot name:
    // the owner flushes (and clears) first.
    bool Full() const { return free_list.empty() && nodes.size() > kMaxNodes; }
    u64 NodeCount() const { return nodes.size(); }
    u64 FreeCount() const { return free_list.size(); }
    // Walks every live tree: order, parent links, no index twice, none 0.
    bool Validate() const;
    static u32 TreeOf(u64 key, Access kind);

private:
    static constexpr u64 kIndex = (u64{1} << 21) - 1;

    u32 Left(u32 n) const { return static_cast<u32>((nodes[n].links >> 1) & kIndex); }
    u32 Right(u32 n) const { return static_cast<u32>((nodes[n].links >> 22) & kIndex); }
    u32 Parent(u32 n) const { return static_cast<u32>((nodes[n].links >> 43) & kIndex); }
    bool Red(u32 n) const { return nodes[n].links & 1; }
    void SetField(u32 n, u32 shift, u32 value) {
        nodes[n].links = (nodes[n].links & ~(kIndex << shift)) | (u64{value} << shift);
    }
    void SetLeft(u32 n, u32 v) { SetField(n, 1, v); }
    void SetRight(u32 n, u32 v) { SetField(n, 22, v); }
    void SetParent(u32 n, u32 v) { SetField(n, 43, v); }
    void SetRed(u32 n, bool red) { nodes[n].links = (nodes[n].links & ~u64{1}) | (red ? 1 : 0); }
    bool Live(u32 tree) const { return (root_mask >> (tree - 1)) & 1; }

    u32 FindNode(const AddressRange& range, u32 tree) const;
    u32 InsertNode(const AddressRange& range, u32 tree);
    void RemoveNode(u32 x, u32 tree);
    u32 Child(u32 n, u32 side) const { return side ? Right(n) : Left(n); }
    void SetChild(u32 n, u32 side, u32 v) { SetField(n, side ? 22 : 1, v); }
    void Rotate(u32 x, u32 tree, u32 side);
    void RotateLeft(u32 x, u32 tree);
    void RotateRight(u32 x, u32 tree);
    void RebalancePostInsert(u32 z, u32 tree);
    u32 AllocateNode();
    void FreeNode(u32 index);

    u64 root_mask = 0;
    u64 child_mask = 0;
    std::vector<Node> nodes;
    std::vector<u32> free_list;
};

} // namespace Vulkan
