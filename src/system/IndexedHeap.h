// A binary min-heap of pointers whose elements remember their own position (a size_t member
// `heap_index`), so any element can be removed in O(log n).  `Before(a, b)` orders the heap.
// Used by the reactor's timers and queued completions and the fair queue's waiting flows.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/BAssert.h"

template <typename T, bool (*Before)(const T*, const T*)>
struct IndexedHeap {
    static void Insert(std::vector<T*>& h, T* e) {
        e->heap_index = h.size();
        h.push_back(e);
        Up(h, e->heap_index);
    }

    static void Remove(std::vector<T*>& h, T* e) {
        const size_t i = e->heap_index;
        BASSERT(i < h.size() && h[i] == e);
        const size_t last = h.size() - 1;
        if (i != last) {
            Swap(h, i, last);
            h.pop_back();
            Down(h, i);
            Up(h, i);
        } else {
            h.pop_back();
        }
    }

private:
    static void Swap(std::vector<T*>& h, size_t i, size_t j) {
        std::swap(h[i], h[j]);
        h[i]->heap_index = i;
        h[j]->heap_index = j;
    }

    static void Up(std::vector<T*>& h, size_t i) {
        while (i > 0) {
            const size_t p = (i - 1) / 2;
            if (!Before(h[i], h[p])) break;
            Swap(h, i, p);
            i = p;
        }
    }

    static void Down(std::vector<T*>& h, size_t i) {
        for (;;) {
            const size_t l = 2 * i + 1;
            const size_t r = l + 1;
            size_t m = i;
            if (l < h.size() && Before(h[l], h[m])) m = l;
            if (r < h.size() && Before(h[r], h[m])) m = r;
            if (m == i) break;
            Swap(h, i, m);
            i = m;
        }
    }
};
