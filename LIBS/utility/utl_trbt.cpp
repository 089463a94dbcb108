// Red-black rebalancing on node links: rotations, insertion and deletion fix-ups, and the shared null
// node. No function here writes the null node's links; its colour is written only with black.
#include "utl_trbt.h"

namespace {

// The null node of every tree. Constant-initialised, so it is ready before any tree is built.
sutl_TRBNodeBase sutl_sentinel = {&sutl_sentinel, &sutl_sentinel, nullptr, sutl_TRBTree_base::kBlack};

using Base = sutl_TRBTree_base;

bool IsReal(const sutl_TRBNodeBase* node) { return node != &sutl_sentinel; }

// Points the parent's link (or root) that held `from` at `to`.
void ReplaceChild(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* parent, sutl_TRBNodeBase* from, sutl_TRBNodeBase* to) {
  if (parent == nullptr) {
    root = to;
  } else if (parent->left == from) {
    parent->left = to;
  } else {
    parent->right = to;
  }
}

// One side of a node: &sutl_TRBNodeBase::left or &sutl_TRBNodeBase::right. Each rebalancing step is
// written once for a side and serves its mirror image with the sides swapped.
using Side = sutl_TRBNodeBase* sutl_TRBNodeBase::*;
constexpr Side kLeft = &sutl_TRBNodeBase::left;
constexpr Side kRight = &sutl_TRBNodeBase::right;

Side Opposite(Side side) { return side == kLeft ? kRight : kLeft; }

// Rotates x down to its `down` side: its child on the other side takes its place.
// Requires: x's child on the side opposite `down` is a real node.
void Rotate(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* x, Side down) {
  Side up = Opposite(down);
  sutl_TRBNodeBase* y = x->*up;
  x->*up = y->*down;
  if (IsReal(y->*down)) (y->*down)->parent = x;
  y->parent = x->parent;
  ReplaceChild(root, x->parent, x, y);
  y->*down = x;
  x->parent = y;
}

// Restores the black-height after a black node was removed above x; xParent stands in for x's
// parent link, which the null node does not keep.
void RemoveFixup(sutl_TRBNodeBase*& root, sutl_TRBNodeBase* x, sutl_TRBNodeBase* xParent) {
  while (x != root && x->colour == Base::kBlack) {
    Side near = x == xParent->left ? kLeft : kRight;  // x's side of its parent
    Side far = Opposite(near);
    sutl_TRBNodeBase* w = xParent->*far;
    if (w->colour == Base::kRed) {
      w->colour = Base::kBlack;
      xParent->colour = Base::kRed;
      Rotate(root, xParent, near);
      w = xParent->*far;
    }
    if ((w->*near)->colour == Base::kBlack && (w->*far)->colour == Base::kBlack) {
      w->colour = Base::kRed;
      x = xParent;
      xParent = x->parent;
    } else {
      if ((w->*far)->colour == Base::kBlack) {
        (w->*near)->colour = Base::kBlack;
        w->colour = Base::kRed;
        Rotate(root, w, far);
        w = xParent->*far;
      }
      w->colour = xParent->colour;
      xParent->colour = Base::kBlack;
      (w->*far)->colour = Base::kBlack;
      Rotate(root, xParent, near);
      x = root;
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
    sutl_TRBNodeBase* grand = parent->parent;            // real: a red parent is never the root
    Side near = parent == grand->left ? kLeft : kRight;  // parent's side of grand
    Side far = Opposite(near);
    sutl_TRBNodeBase* uncle = grand->*far;
    if (uncle->colour == kRed) {
      parent->colour = kBlack;
      uncle->colour = kBlack;
      grand->colour = kRed;
      node = grand;
      continue;
    }
    if (node == parent->*far) {
      node = parent;
      Rotate(root, node, near);
      parent = node->parent;
    }
    parent->colour = kBlack;
    grand->colour = kRed;
    Rotate(root, grand, far);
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
