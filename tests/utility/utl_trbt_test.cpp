// Tests of the red-black tree: the red-black rules after every kind of change, logarithmic height
// for ascending inserts, node identity across removals, and the shared null node left untouched.
#include "utl_trbt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "utl_bytefield.h"

namespace {

// Three-way order: negative, zero or positive for less, equal or greater. It compares instead of
// returning a - b, since that difference can overflow for keys of opposite sign near the ends of
// long.
struct LongOrder {
  long operator()(long a, long b) const { return a < b ? -1 : (a > b ? 1 : 0); }
};
using LongTree = sutl_TRBTREE<long, int, LongOrder>;
using Base = sutl_TRBTree_base;

// The null node stands for a missing child in every tree, so a stray write to it in one tree would
// show up in the others. Its children are itself, its parent stays nullptr and it stays black.
void ExpectNullNodeUntouched() {
  const sutl_TRBNodeBase* null = Base::nullNode;
  EXPECT_EQ(null->left, null);
  EXPECT_EQ(null->right, null);
  EXPECT_EQ(null->parent, nullptr);
  EXPECT_EQ(null->colour, Base::kBlack);
}

// Checks links, order and colours below node; returns the black height. Adds to count and updates
// height with the depth of the deepest node.
int CheckSubtree(const LongTree& tree, const sutl_TRBNodeBase* node, const long* low, const long* high, int depth,
                 long& count, int& height) {
  // A null node counts as one black level, so a black leaf has black height 2 and a red leaf 1.
  if (node == Base::nullNode) return 1;
  const LongTree::Node* n = static_cast<const LongTree::Node*>(node);
  ++count;
  height = std::max(height, depth);
  // low and high are exclusive bounds handed down from the ancestors, nullptr meaning unbounded.
  // Because the comparison is strict, a duplicate key fails as well as a misplaced one.
  if (low != nullptr) {
    EXPECT_GT(n->key, *low);
  }
  if (high != nullptr) {
    EXPECT_LT(n->key, *high);
  }
  EXPECT_TRUE(n->colour == Base::kRed || n->colour == Base::kBlack);
  for (const sutl_TRBNodeBase* child : {n->left, n->right}) {
    // The shared null node cannot point back to one parent, so the parent check is for real
    // children only.
    if (child == Base::nullNode) continue;
    EXPECT_EQ(child->parent, node);
    if (n->colour == Base::kRed) {
      EXPECT_EQ(child->colour, Base::kBlack) << "red child of red " << n->key;
    }
  }
  // The node's own key becomes the upper bound on the left and the lower bound on the right. This
  // checks whole subtrees: below 50 and then right of 20, a key must lie between 20 and 50, not
  // merely be greater than 20.
  int left = CheckSubtree(tree, n->left, low, &n->key, depth + 1, count, height);
  int right = CheckSubtree(tree, n->right, &n->key, high, depth + 1, count, height);
  EXPECT_EQ(left, right) << "black heights differ below " << n->key;
  return left + (n->colour == Base::kBlack ? 1 : 0);
}

// Checks every red-black rule; returns the height (levels of real nodes).
int CheckTree(const LongTree& tree, long expectedCount) {
  long count = 0;
  int height = 0;
  // An empty tree skips the walk, leaving count and height at 0; the count is still compared with
  // what the caller expects.
  if (tree.root != Base::nullNode) {
    EXPECT_EQ(tree.root->parent, nullptr);
    EXPECT_EQ(tree.root->colour, Base::kBlack);
    CheckSubtree(tree, tree.root, nullptr, nullptr, 1, count, height);
  }
  EXPECT_EQ(count, expectedCount);
  ExpectNullNodeUntouched();
  return height;
}

std::vector<long> InOrder(const LongTree& tree) {
  std::vector<long> keys;
  // Iteration ends with nullptr, not with the null node that ends the child links.
  for (LongTree::Node* n = tree.First(); n != nullptr; n = tree.Next(n)) keys.push_back(n->key);
  return keys;
}

// Keys with colours in pre-order: the shape of the tree.
void Shape(const sutl_TRBNodeBase* node, std::string& out) {
  // Writing a dot for each missing child makes the text unambiguous: a lone black 5 gives
  // "(5b..)", and a 5 with a red right child 7 gives "(5b.(7r..))".
  if (node == Base::nullNode) {
    out += ".";
    return;
  }
  const LongTree::Node* n = static_cast<const LongTree::Node*>(node);
  out += "(" + std::to_string(n->key) + (n->colour == Base::kRed ? "r" : "b");
  Shape(n->left, out);
  Shape(n->right, out);
  out += ")";
}

TEST(RedBlackTree, EmptyTreeFindsNothing) {
  LongTree tree;
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_EQ(tree.root, Base::nullNode);
  EXPECT_EQ(tree.Find(1), nullptr);
  EXPECT_EQ(tree.First(), nullptr);
}

TEST(RedBlackTree, MillionAscendingInsertsStayWithinTheRedBlackHeight) {
  const long n = 1000000;
  LongTree tree;
  // Ascending keys are the worst case for a tree without rebalancing, which would become a list a
  // million levels deep.
  for (long k = 0; k < n; ++k) tree.Insert(k, static_cast<int>(k % 1000));
  int height = CheckTree(tree, n);
  // A red-black tree of n nodes is at most 2 * log2(n + 1) levels high. For a million nodes that
  // is about 39.86, so the cast allows 39 levels.
  EXPECT_LE(height, static_cast<int>(2 * std::log2(static_cast<double>(n + 1))));
  long expected = 0;
  for (LongTree::Node* node = tree.First(); node != nullptr; node = tree.Next(node)) {
    ASSERT_EQ(node->key, expected++);
  }
  EXPECT_EQ(expected, n);
  EXPECT_EQ(tree.Find(777777)->value, 777);
}

TEST(RedBlackTree, DuplicateInsertChangesNothing) {
  LongTree tree;
  for (long k : {50, 20, 80, 10, 30, 70, 90, 25}) tree.Insert(k, 1);
  std::string before;
  Shape(tree.root, before);
  // The node's address is kept so that the test can tell an untouched node from one replaced by an
  // equal copy.
  LongTree::Node* node = tree.Find(30);
  tree.Insert(30, 2);
  std::string after;
  Shape(tree.root, after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(tree.Find(30), node);
  EXPECT_EQ(node->value, 1);
  CheckTree(tree, 8);
}

// Nodes made by the caller are linked as Insert links its own (the red-black rules hold, an equal key
// is refused and its node left alone), and DetachAll empties the tree without touching one of them.
TEST(RedBlackTree, CallerNodesAreLinkedAndDetachedAllAtOnce) {
  // The vector gets its full size here and never grows, because the tree holds pointers into it
  // and a reallocation would leave them dangling.
  std::vector<LongTree::Node> storage(200);
  LongTree tree;
  std::mt19937 random(7);
  std::map<long, int> model;
  for (size_t i = 0; i < storage.size(); ++i) {
    LongTree::Node& node = storage[i];
    // With 200 nodes and only 150 possible keys, at least 50 links must be refused. The fixed seed
    // repeats the same sequence in each run.
    node.key = static_cast<long>(random() % 150);
    node.value = static_cast<int>(i);
    const bool fresh = model.count(node.key) == 0;
    EXPECT_EQ(tree.Link(&node), fresh) << "key " << node.key;
    // Only the first node with a key enters the model. Its value is its index in storage, which
    // later leads back to the exact object that must be in the tree.
    if (fresh) model[node.key] = node.value;
    CheckTree(tree, static_cast<long>(model.size()));
  }
  for (const auto& [key, value] : model) {
    ASSERT_NE(tree.Find(key), nullptr);
    EXPECT_EQ(tree.Find(key)->value, value);
    EXPECT_EQ(tree.Find(key), &storage[static_cast<size_t>(value)]);
  }
  tree.DetachAll();
  EXPECT_TRUE(tree.IsEmpty());
  EXPECT_EQ(tree.First(), nullptr);
  ExpectNullNodeUntouched();
  tree.Insert(5, 1);  // the emptied tree works on, with a node of its own
  EXPECT_EQ(tree.Find(5)->value, 1);
}

TEST(RedBlackTree, RemovingANodeWithTwoChildrenKeepsTheSuccessorObject) {
  LongTree tree;
  for (long k = 1; k <= 15; ++k) tree.Insert(k, static_cast<int>(k * 10));
  LongTree::Node* victim = static_cast<LongTree::Node*>(tree.root);
  ASSERT_NE(victim->left, Base::nullNode);
  ASSERT_NE(victim->right, Base::nullNode);
  LongTree::Node* successor = tree.Next(victim);
  // Both keys are copied before the removal, so that the lookups afterwards need nothing from the
  // victim and would notice a changed key in the successor.
  long successorKey = successor->key;
  std::vector<LongTree::Node*> others;
  for (LongTree::Node* n = tree.First(); n != nullptr; n = tree.Next(n)) {
    if (n != victim) others.push_back(n);
  }
  long victimKey = victim->key;
  tree.Remove(victim);
  EXPECT_EQ(tree.Find(victimKey), nullptr);
  EXPECT_EQ(tree.Find(successorKey), successor);
  EXPECT_EQ(successor->key, successorKey);
  EXPECT_EQ(successor->value, successorKey * 10);
  // The addresses were collected before the removal. A tree that copied the successor's contents
  // into the victim's node, instead of relinking the successor, would fail here.
  for (LongTree::Node* n : others) EXPECT_EQ(tree.Find(n->key), n);
  CheckTree(tree, 14);
}

TEST(RedBlackTree, RandomInsertsAndRemovalsMatchAMapModel) {
  std::mt19937 rng(11);
  LongTree tree;
  std::map<long, LongTree::Node*> model;
  for (int step = 0; step < 40000; ++step) {
    long key = static_cast<long>(rng() % 2000);
    // About two steps in three insert and one in three removes. A removal drawn for an absent key
    // does nothing, so the tree is exercised both growing and near a steady size.
    if (rng() % 3 != 0) {
      tree.Insert(key, static_cast<int>(key));
      LongTree::Node* node = tree.Find(key);
      ASSERT_NE(node, nullptr);
      if (model.count(key) != 0) {
        // Inserting a key already present must leave its node in place, since the model still
        // holds the old pointer and later passes it to Remove.
        ASSERT_EQ(model[key], node) << "an existing node was replaced";
      }
      model[key] = node;
    } else if (model.count(key) != 0) {
      tree.Remove(model[key]);
      model.erase(key);
      ASSERT_EQ(tree.Find(key), nullptr);
    }
    // The full check visits every node, so it runs on one step in 4000 and once more after the
    // loop.
    if (step % 4000 == 0) CheckTree(tree, static_cast<long>(model.size()));
  }
  CheckTree(tree, static_cast<long>(model.size()));
  std::vector<long> keys;
  for (const auto& entry : model) {
    keys.push_back(entry.first);
    EXPECT_EQ(tree.Find(entry.first), entry.second) << "node moved for key " << entry.first;
  }
  // std::map iterates in ascending key order, so its keys are directly the expected in-order walk.
  EXPECT_EQ(InOrder(tree), keys);
}

TEST(RedBlackTree, TreesShareTheNullNodeAndEmptyingOneLeavesItAlone) {
  LongTree a;
  LongTree b;
  EXPECT_EQ(a.root, b.root);
  for (long k = 0; k < 100; ++k) {
    a.Insert(k, 0);
    b.Insert(-k, 0);
  }
  while (!a.IsEmpty()) {
    // Taking the root each time removes nodes with two, one and finally no children, down to the
    // null node as root.
    a.Remove(static_cast<LongTree::Node*>(a.root));
    ExpectNullNodeUntouched();
  }
  EXPECT_EQ(a.root, Base::nullNode);
  CheckTree(b, 100);
}

// The result may own heap bytes that nothing here releases; whoever ends up holding the key must
// call Free on it once.
sutl_RawBytefield Key(const std::string& bytes) {
  sutl_RawBytefield f;
  f.Allocate(static_cast<int32_t>(bytes.size()));
  memcpy(f.Data(), bytes.data(), bytes.size());
  return f;
}

TEST(RedBlackTree, RawBytefieldKeysAreTakenOverAndOrderedByLengthFirst) {
  using KeyTree = sutl_TRBTREE<sutl_RawBytefield, int, sutl_RawBytefieldComparator>;
  KeyTree tree;
  sutl_RawBytefield empty1 = Key("");
  sutl_RawBytefield empty2 = Key("");
  tree.Insert(empty1, 1);
  tree.Insert(empty2, 2);  // equal to the first: ignored
  sutl_RawBytefield heapB = Key("abcdefghijklb");
  sutl_RawBytefield heapA = Key("abcdefghijkla");
  sutl_RawBytefield inlineZ = Key("zbcdefghijkl");
  tree.Insert(heapB, 3);
  tree.Insert(heapA, 4);
  tree.Insert(inlineZ, 5);
  std::vector<int> order;
  for (KeyTree::Node* n = tree.First(); n != nullptr; n = tree.Next(n)) order.push_back(n->value);
  // Length decides before content: the empty key (1), then the 12-byte key (5) although it starts
  // with z, then the two 13-byte keys, where the last byte puts a (4) before b (3).
  EXPECT_EQ(order, (std::vector<int>{1, 5, 4, 3}));
  sutl_RawBytefield probe = Key("abcdefghijkla");
  KeyTree::Node* node = tree.Find(probe);
  // The probe has bytes of its own and can go right after the lookup, because the node found
  // refers to the inserted key's bytes.
  probe.Free();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->key.HeapBytes(), heapA.HeapBytes()) << "the key's heap bytes are the caller's";
  // The tree frees nodes only; the owner frees the key bytes.
  for (KeyTree::Node* n = tree.First(); n != nullptr; n = tree.Next(n)) n->key.Free();
}

}  // namespace
