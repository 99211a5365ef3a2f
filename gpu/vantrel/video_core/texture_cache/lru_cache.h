// A least-recently-used list with stable item indices: items live in a
// deque, freed indices are reused from the front.
#pragma once

#include <deque>

#include "common/types.h"

namespace Common {

// Links point into the deque, whose push_back never moves existing items, so indices and Item
// pointers both stay good as it grows. Free only unlinks a slot and queues its index: with 0, 1
// and 2 inserted, Free(1) leaves 0 and 2 linked and the next Insert returns 1. First and Last are
// null while nothing is linked.
template <typename Object, typename Tick>
class LeastRecentlyUsedCache {
public:
    struct Item {
        Object obj;
        Tick tick;
        Item* next;
        Item* prev;
    };

    u64 Insert(Object obj, Tick tick) {
        u64 index;
        if (!free_items.empty()) {
            index = free_items.front();
            free_items.pop_front();
        } else {
            index = items.size();
            items.push_back(Item{Object{}, Tick{}, nullptr, nullptr});
        }
        LinkLast(items[index], obj, tick);
        return index;
    }

    // The index must be linked when this is called: freeing it twice would queue it twice and give
    // one slot to two inserts.
    void Free(u64 index) {
        Item& item = items[index];
        if (item.prev) {
            item.prev->next = item.next;
        }
        if (item.next) {
            item.next->prev = item.prev;
        }
        if (first == &item) {
            first = item.next;
        }
        if (last == &item) {
            last = item.prev;
        }
        item.next = nullptr;
        item.prev = nullptr;
        free_items.push_back(index);
    }

    // Moves the item to the most recently used end.
    void Touch(u64 index, Tick tick) {
        Item& item = items[index];
        item.tick = tick;
        if (last == &item) {
            return;
        }
        const Object obj = item.obj;
        Free(index);
        // Free has just queued this index at the back. Left there, a later Insert would take a
        // slot that is still in use.
        free_items.pop_back();
        LinkLast(items[index], obj, tick);
    }

    Tick ItemTick(u64 index) const { return items[index].tick; }
    const Item* First() const { return first; }
    const Item* Last() const { return last; }

private:
    void LinkLast(Item& item, Object obj, Tick tick) {
        item.obj = obj;
        item.tick = tick;
        item.next = nullptr;
        item.prev = last;
        if (!first) {
            first = &item;
        }
        if (last) {
            last->next = &item;
        }
        last = &item;
    }

    std::deque<Item> items;
    std::deque<u64> free_items;
    Item* first = nullptr;
    Item* last = nullptr;
};

} // namespace Common
