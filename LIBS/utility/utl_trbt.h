// An ordered map with unique keys, balanced as a red-black tree. A node pointer stays valid until that
// node is removed; the tree allocates and frees only nodes, never a key's heap bytes or a value.
#pragma once

#include <stdint.h>

// The link part of a node. An absent child is the shared null node, never a null pointer; the root's
// parent is a null pointer.
struct sutl_TRBNodeBase {
  sutl_TRBNodeBase* left;
  sutl_TRBNodeBase* right;
  sutl_TRBNodeBase* parent;
  int32_t colour;  // kRed or kBlack
};

template <class K, class V>
struct sutl_TRBNode : sutl_TRBNodeBase {
  K key;  // held by value: a bitwise copy of the caller's key
  V value;
};

// The balancing algorithms, shared by every instantiation. Invariants of every tree:
//   1. The root is black; no red node has a red child; every path from a node down to the null node
//      passes the same number of black nodes (the null node counts as black).
//   2. nullNode's left, right and parent are never written (left = right = itself, parent null);
//      its colour is only ever written with kBlack, which it already holds.
struct sutl_TRBTree_base {
  static constexpr int32_t kRed = 0;
  static constexpr int32_t kBlack = 1;

  // Shared by all trees: stands for every absent child.
  static sutl_TRBNodeBase* nullNode;

  static sutl_TRBNodeBase* Leftmost(sutl_TRBNodeBase* node);
  // The in-order successor of node, or nullptr.
  static sutl_TRBNodeBase* Successor(sutl_TRBNodeBase* node);
  // Requires: node is detached with colour kRed, linked as a child of parent (or as root when
  // parent is null). Restores the invariants.
  static void InsertFixup(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* node);
  // Unlinks node from the tree rooted at root and restores the invariants; does not free it. When
  // node has two children its successor node takes its place (no keys or values are exchanged).
  static void Unlink(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* node);
};

// C is a stateless three-way comparator: C()(a, b) is negative, zero or positive as a orders before,
// equal to or after b. K and V are plain data. The tree has no lock of its own; its owner guards it.
template <class K, class V, class C>
class sutl_TRBTREE : public sutl_TRBTree_base {
 public:
  using Node = sutl_TRBNode<K, V>;

  sutl_TRBNodeBase* root;  // nullNode when empty

  sutl_TRBTREE() : root(nullNode) {}
  sutl_TRBTREE(const sutl_TRBTREE&) = delete;
  sutl_TRBTREE& operator=(const sutl_TRBTREE&) = delete;

  // The node holding an equal key, or nullptr. Never allocates.
  Node* Find(const K& key) const {
    sutl_TRBNodeBase* node = root;
    while (node != nullNode) {
      long c = C()(key, AsNode(node)->key);
      if (c == 0) return AsNode(node);
      node = c < 0 ? node->left : node->right;
    }
    return nullptr;
  }

  // Takes the key over bitwise. When an equal key is present nothing changes (and the key's heap
  // bytes stay the caller's).
  void Insert(const K& key, const V& value) {
    if (Find(key) != nullptr) return;
    Node* fresh = new Node;
    fresh->key = key;
    fresh->value = value;
    Link(fresh);
  }

  // Links fresh, whose key and value are set; false, with nothing changed, when an equal key is present.
  // Nodes in the caller's own storage leave the tree all at once by DetachAll, never by Remove, before
  // the tree is destroyed; Insert links the nodes it makes itself.
  bool Link(Node* fresh) {
    sutl_TRBNodeBase* parent = nullptr;
    long c = 0;
    for (sutl_TRBNodeBase* node = root; node != nullNode;) {
      c = C()(fresh->key, AsNode(node)->key);
      if (c == 0) return false;
      parent = node;
      node = c < 0 ? node->left : node->right;
    }
    fresh->left = fresh->right = nullNode;
    fresh->colour = kRed;
    fresh->parent = parent;
    if (parent == nullptr) {
      root = fresh;
    } else if (c < 0) {
      parent->left = fresh;
    } else {
      parent->right = fresh;
    }
    InsertFixup(root, fresh);
    return true;
  }

  // The leftmost node, or nullptr.
  Node* First() const { return root == nullNode ? nullptr : AsNode(Leftmost(root)); }
  // The in-order successor, or nullptr.
  Node* Next(Node* node) const { return AsNode(Successor(node)); }

  // Unlinks and frees the node (not its key's heap bytes, not its value).
  void Remove(Node* node) {
    Unlink(root, node);
    delete node;
  }
  // Empties the tree at once, without visiting a node. Requires: every node is in the caller's storage.
  void DetachAll() { root = nullNode; }

  bool IsEmpty() const { return root == nullNode; }

  ~sutl_TRBTREE() {
    while (root != nullNode) Remove(AsNode(Leftmost(root)));
  }

 private:
  static Node* AsNode(sutl_TRBNodeBase* node) { return static_cast<Node*>(node); }
};
