// An intrusive doubly-linked list: each node carries its own links, so adding and removing never
// allocate and removing any node is constant time.  The engine keeps its expired timers, finished
// operations, registered operations, fair-queue flows and gateway connections (least recently used
// first) in such lists.  A node may be in several lists through different links.
#pragma once

template <typename T>
struct BListLinks {
    T* prev = nullptr;
    T* next = nullptr;
};

// The list of T linked through T's member `Links`.
template <typename T, BListLinks<T> T::*Links>
struct BList {
    T* first = nullptr;
    T* last = nullptr;

    bool IsEmpty() const { return first == nullptr; }

    void Append(T* node) { Insert(node, last, nullptr); }
    void Prepend(T* node) { Insert(node, nullptr, first); }

    // Puts the node between neighbours in this list (null at an end).
    void Insert(T* node, T* prev, T* next) {
        node->*Links = {prev, next};
        if (prev) (prev->*Links).next = node;
        else first = node;
        if (next) (next->*Links).prev = node;
        else last = node;
    }

    // The node must be in this list; its links are cleared.
    void Remove(T* node) {
        BListLinks<T>& l = node->*Links;
        if (l.prev) (l.prev->*Links).next = l.next;
        else first = l.next;
        if (l.next) (l.next->*Links).prev = l.prev;
        else last = l.prev;
        l.prev = l.next = nullptr;
    }

    // Moves a node of this list to its end.
    void MoveToEnd(T* node) {
        if (last == node) return;
        Remove(node);
        Append(node);
    }
};
