#include "base/BList.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

struct Node {
    int id;
    BListLinks<Node> a;
    BListLinks<Node> b;
};

using ListA = BList<Node, &Node::a>;
using ListB = BList<Node, &Node::b>;

// The ids front to back, and checks that walking back gives the same order.
template <typename L, BListLinks<Node> Node::*Links>
std::vector<int> Ids(const L& list) {
    std::vector<int> forward;
    for (Node* n = list.first; n; n = (n->*Links).next) forward.push_back(n->id);
    std::vector<int> backward;
    for (Node* n = list.last; n; n = (n->*Links).prev) backward.insert(backward.begin(), n->id);
    EXPECT_EQ(forward, backward);
    return forward;
}

// Each step: 'a' append, 'p' prepend, 'r' remove, 'm' move to end, followed by a node id.
TEST(BListTest, OperationsKeepBothDirectionsInOrder) {
    struct Case {
        const char* steps;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"a0", {0}},
        {"p0", {0}},
        {"a0a1a2", {0, 1, 2}},
        {"p0p1p2", {2, 1, 0}},
        {"a0p1a2", {1, 0, 2}},
        {"a0a1a2r0", {1, 2}},
        {"a0a1a2r1", {0, 2}},
        {"a0a1a2r2", {0, 1}},
        {"a0r0", {}},
        {"a0r0a0", {0}},
        {"a0a1a2r2r1r0p3", {3}},
        {"a0a1a2m0", {1, 2, 0}},
        {"a0a1a2m1", {0, 2, 1}},
        {"a0a1a2m2", {0, 1, 2}},
        {"a0m0", {0}},
        {"a0a1m0m1m0", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Node nodes[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
        ListA list;
        const std::string steps = c.steps;
        for (size_t i = 0; i + 1 < steps.size(); i += 2) {
            Node* n = &nodes[steps[i + 1] - '0'];
            switch (steps[i]) {
            case 'a': list.Append(n); break;
            case 'p': list.Prepend(n); break;
            case 'r':
                list.Remove(n);
                EXPECT_EQ(n->a.prev, nullptr);
                EXPECT_EQ(n->a.next, nullptr);
                break;
            case 'm': list.MoveToEnd(n); break;
            }
        }
        EXPECT_EQ((Ids<ListA, &Node::a>(list)), c.expected);
        EXPECT_EQ(list.IsEmpty(), c.expected.empty());
    }
}

TEST(BListTest, NodeInTwoListsThroughDifferentLinks) {
    Node nodes[3] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}};
    ListA a;
    ListB b;
    for (Node& n : nodes) {
        a.Append(&n);
        b.Prepend(&n);
    }
    a.Remove(&nodes[1]);
    b.MoveToEnd(&nodes[2]);
    EXPECT_EQ((Ids<ListA, &Node::a>(a)), (std::vector<int>{0, 2}));
    EXPECT_EQ((Ids<ListB, &Node::b>(b)), (std::vector<int>{1, 0, 2}));
}

}  // namespace
