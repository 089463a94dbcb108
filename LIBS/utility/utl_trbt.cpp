// Red-black rebalancing on node links: rotations, insertion and deletion fix-ups, and the shared null
// node. No function here writes the null node's links; its colour is written only with black.
#include "utl_trbt.h"

namespace {

// The null node of every tree. Constant-initialised, so it is ready before any tree is built.
sutl_TRBNodeBase sutl_sentinel = {&sutl_sentinel, &sutl_sentinel, nullptr,
                                  sutl_TRBTree_base::kBlack};

using Base = sutl_TRBTree_base;

bool IsReal(const sutl_TRBNodeBase* node) { return node != &sutl_sentinel; }

// Points the parent's link (or root) that held `from` at `to`.
void ReplaceChild(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* parent, sutl_TRBNodeBase* from,
                  sutl_TRBNodeBase* to) {
  if (parent == nullptr) {
    root = to;
  } else if (parent->left == from) {
    parent->left = to;
  } else {
    parent->right = to;
  }
}

// Requires: x->right is a real node.
void RotateLeft(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* x) {
  sutl_TRBNodeBase* y = x->right;
  x->right = y->left;
  if (IsReal(y->left)) y->left->parent = x;
  y->parent = x->parent;
  ReplaceChild(root, x->parent, x, y);
  y->left = x;
  x->parent = y;
}

// Requires: x->left is a real node.
void RotateRight(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* x) {
  sutl_TRBNodeBase* y = x->left;
  x->left = y->right;
  if (IsReal(y->right)) y->right->parent = x;
  y->parent = x->parent;
  ReplaceChild(root, x->parent, x, y);
  y->right = x;
  x->parent = y;
}

// Restores the black-height after a black node was removed above x; xParent stands in for x's
// parent link, which the null node does not keep.
void RemoveFixup(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* x, sutl_TRBNodeBase* xParent) {
  while (x != root && x->colour == Base::kBlack) {
    if (x == xParent->left) {
      sutl_TRBNodeBase* w = xParent->right;
      if (w->colour == Base::kRed) {
        w->colour = Base::kBlack;
        xParent->colour = Base::kRed;
        RotateLeft(root, xParent);
        w = xParent->right;
      }
      if (w->left->colour == Base::kBlack && w->right->colour == Base::kBlack) {
        w->colour = Base::kRed;
        x = xParent;
        xParent = x->parent;
      } else {
        if (w->right->colour == Base::kBlack) {
          w->left->colour = Base::kBlack;
          w->colour = Base::kRed;
          RotateRight(root, w);
          w = xParent->right;
        }
        w->colour = xParent->colour;
        xParent->colour = Base::kBlack;
        w->right->colour = Base::kBlack;
        RotateLeft(root, xParent);
        x = root;
      }
    } else {
      sutl_TRBNodeBase* w = xParent->left;
      if (w->colour == Base::kRed) {
        w->colour = Base::kBlack;
        xParent->colour = Base::kRed;
        RotateRight(root, xParent);
        w = xParent->left;
      }
      if (w->right->colour == Base::kBlack && w->left->colour == Base::kBlack) {
        w->colour = Base::kRed;
        x = xParent;
        xParent = x->parent;
      } else {
        if (w->left->colour == Base::kBlack) {
          w->right->colour = Base::kBlack;
          w->colour = Base::kRed;
          RotateLeft(root, w);
          w = xParent->left;
        }
        w->colour = xParent->colour;
        xParent->colour = Base::kBlack;
        w->left->colour = Base::kBlack;
        RotateRight(root, xParent);
        x = root;
      }
    }
  }
  x->colour = Base::kBlack;
}

}  // namespace

sutl_TRBNodeBase* sutl_TRBTree_base::nullNode = &sutl_sentinel;

sutl_TRBNodeBase* sutl_TRBTree_base::Leftmost(sutl_TRBNodeBase* node) {
  while (IsReal(node->left)) node = node->left;
  return node;
}

sutl_TRBNodeBase* sutl_TRBTree_base::Successor(sutl_TRBNodeBase* node) {
  if (IsReal(node->right)) return Leftmost(node->right);
  while (node->parent != nullptr && node == node->parent->right) node = node->parent;
  return node->parent;
}

void sutl_TRBTree_base::InsertFixup(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* node) {
  while (node != root && node->parent->colour == kRed) {
    sutl_TRBNodeBase* parent = node->parent;
    sutl_TRBNodeBase* grand = parent->parent;  // real: a red parent is never the root
    if (parent == grand->left) {
      sutl_TRBNodeBase* uncle = grand->right;
      if (uncle->colour == kRed) {
        parent->colour = kBlack;
        uncle->colour = kBlack;
        grand->colour = kRed;
        node = grand;
        continue;
      }
      if (node == parent->right) {
        node = parent;
        RotateLeft(root, node);
        parent = node->parent;
      }
      parent->colour = kBlack;
      grand->colour = kRed;
      RotateRight(root, grand);
    } else {
      sutl_TRBNodeBase* uncle = grand->left;
      if (uncle->colour == kRed) {
        parent->colour = kBlack;
        uncle->colour = kBlack;
        grand->colour = kRed;
        node = grand;
        continue;
      }
      if (node == parent->left) {
        node = parent;
        RotateRight(root, node);
        parent = node->parent;
      }
      parent->colour = kBlack;
      grand->colour = kRed;
      RotateLeft(root, grand);
    }
  }
  root->colour = kBlack;
}

void sutl_TRBTree_base::Unlink(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* z) {
  sutl_TRBNodeBase* y = (!IsReal(z->left) || !IsReal(z->right)) ? z : Leftmost(z->right);
  int32_t removedColour = y->colour;
  sutl_TRBNodeBase* x = IsReal(y->left) ? y->left : y->right;
  sutl_TRBNodeBase* xParent = y->parent;
  if (IsReal(x)) x->parent = y->parent;
  ReplaceChild(root, y->parent, y, x);
  if (y != z) {
    // The successor node itself moves into z's place, so pointers to it stay valid.
    y->parent = z->parent;
    y->left = z->left;
    y->right = z->right;
    y->colour = z->colour;
    ReplaceChild(root, z->parent, z, y);
    if (IsReal(y->left)) y->left->parent = y;
    if (IsReal(y->right)) y->right->parent = y;
    if (xParent == z) xParent = y;
  }
  if (removedColour == kBlack) RemoveFixup(root, x, xParent);
}
