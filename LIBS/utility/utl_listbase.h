// Intrusive doubly linked lists with two self-looped sentinels and a cached count, plus in-place merge
// sorting and k-th element selection by relinking. The list never allocates; only sutl_LIST owns nodes.
#pragma once

#include <new>

#include "utl_freelist.h"

class sutl_list_base;

// One link, embedded at the start of every list node. A detached node is a self-loop.
struct sutl_list_link {
  sutl_list_link* previous;
  sutl_list_link* next;
  void SelfLoop() { previous = next = this; }
};

// A position in a list: a single pointer to a link. A link is an end (a sentinel, or the module's
// dummy end) exactly when its next or its previous points to itself.
struct sutl_list_base_iter {
  sutl_list_link* link;

  bool AtEnd() const { return link->next == link || link->previous == link; }
  // Parks the iterator on the module's static dummy end, which tests as an end in both directions.
  void MakeEnd();
  void Forward() { link = link->next; }
  void Backward() { link = link->previous; }
  bool operator==(const sutl_list_base_iter& other) const { return link == other.link; }
  bool operator!=(const sutl_list_base_iter& other) const { return link != other.link; }
};

// Orders the elements behind two iterators: negative when a's orders first, 0 when equal, positive
// when a's orders after b's. Only the sign is used.
template <class I>
class sutl_Comparator {
 public:
  virtual ~sutl_Comparator() {}
  virtual long Compare(const I& a, const I& b) = 0;
};

// The list head. Invariants:
//   1. front.next -> e1 -> ... -> en -> back through next, and the mirror chain through previous;
//      front.previous == &front and back.next == &back, so both sentinels pass the end test.
//   2. count is the number of elements, or -1 when stale (recounted by Size()).
//   3. The head is never moved or copied: the elements point into it.
// Insert operations trust that the node is detached; removals and transfers trust that the link
// belongs to this list.
class sutl_list_base {
 public:
  long count;
  sutl_list_link front;
  sutl_list_link back;

  sutl_list_base() : count(0) {
    front.previous = &front;
    front.next = &back;
    back.previous = &front;
    back.next = &back;
  }
  sutl_list_base(const sutl_list_base&) = delete;
  sutl_list_base& operator=(const sutl_list_base&) = delete;

  // Push front.
  void RawInsert(sutl_list_link* node) { LinkBetween(node, &front, front.next); }
  // Push back.
  void RawAppend(sutl_list_link* node) { LinkBetween(node, back.previous, &back); }
  void RawInsertBefore(sutl_list_link* node, const sutl_list_base_iter& it) {
    LinkBetween(node, it.link->previous, it.link);
  }
  void RawInsertAfter(sutl_list_link* node, const sutl_list_base_iter& it) {
    LinkBetween(node, it.link, it.link->next);
  }
  // Unlinks the link and returns it (its own pointers are left as they were).
  sutl_list_link* RawRemove(const sutl_list_base_iter& it) { return RawRemove(it.link); }
  sutl_list_link* RawRemove(sutl_list_link* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    count = count > 0 ? count - 1 : -1;
    return node;
  }

  // Moves the iterator's element to the back of other; does nothing when the iterator is at an end.
  void TransferItem(sutl_list_base& other, const sutl_list_base_iter& it);
  // Moves the inclusive run first..last, in order, to the back of other; both counts become stale.
  // Does nothing when either iterator is at an end.
  void TransferSublist(sutl_list_base& other, const sutl_list_base_iter& first, const sutl_list_base_iter& last);
  // Moves every element, in order, to the back of other; nothing changes when this list is empty.
  void TransferList(sutl_list_base& other);
  // The element count; recounts (and caches) a stale count.
  long Size();

  // On the first element (the back sentinel when empty).
  sutl_list_base_iter First() const { return sutl_list_base_iter{front.next}; }
  // On the last element (the front sentinel when empty).
  sutl_list_base_iter Last() const { return sutl_list_base_iter{back.previous}; }
  bool IsEmpty() const { return front.next == &back; }

  // Sorts the inclusive range first..last (elements of this list, first not after last) into
  // ascending order by relinking, and sets first and last to the range's new ends. Elements that
  // compare equal come out in the reverse of their order before the sort. The count is unchanged.
  void Sort(sutl_list_base_iter& first, sutl_list_base_iter& last, sutl_Comparator<sutl_list_base_iter>* comp);
  // Sorts the n >= 1 elements beginning at start; returns the link that follows them.
  sutl_list_base_iter Mergesort(const sutl_list_base_iter& start, unsigned long n,
                                sutl_Comparator<sutl_list_base_iter>* comp);
  // Merges the sorted run of na elements at a with the sorted run of nb elements at b, which follows
  // it directly; on ties the second run's element goes first. Returns the link after the merged run.
  sutl_list_base_iter Merge(sutl_list_base_iter a, unsigned long na, sutl_list_base_iter b, unsigned long nb,
                            sutl_Comparator<sutl_list_base_iter>* comp);
  // Requires: 1 <= k <= Size(). Returns the k-th smallest element (from 1); the list is rearranged.
  // Up to 100 elements it is sorted and keeps its count; above that the count is left stale.
  sutl_list_base_iter Select(long k, sutl_Comparator<sutl_list_base_iter>* comp);
  // Requires: the list is not empty. Returns the median-of-medians pivot (groups of five); the list
  // is rearranged and its count left stale.
  sutl_list_base_iter ComputeMedianOfMedians(sutl_Comparator<sutl_list_base_iter>* comp);

 private:
  void LinkBetween(sutl_list_link* node, sutl_list_link* before, sutl_list_link* after) {
    node->previous = before;
    node->next = after;
    before->next = node;
    after->previous = node;
    if (count >= 0) ++count;
  }
};

// A list that owns its nodes: each node is one heap block (utl_freelist.h) holding the link and a
// plain value of T (no constructor or destructor of T is relied on). The destructor frees every node
// still linked, but not what a pointer-typed T points to.
template <class T>
class sutl_LIST : public sutl_list_base {
 public:
  struct Node {
    sutl_list_link link;  // first member: a link pointer is the node pointer
    T value;
  };

  // A new detached (self-looped) node holding value, from the calling thread's free lists.
  static Node* NewNode(const T& value) {
    Node* node = new (sutl_AllocateBlock(sizeof(Node))) Node;
    node->link.SelfLoop();
    node->value = value;
    return node;
  }
  // Requires: link is the link of a node made by NewNode (on any thread) and is no longer in a list.
  static void FreeNode(sutl_list_link* link) {
    Node* node = reinterpret_cast<Node*>(link);
    node->~Node();
    sutl_FreeBlock(node, sizeof(Node));
  }
  // Requires: the iterator is on a node of a sutl_LIST<T>, not at an end.
  static T& ValueOf(const sutl_list_base_iter& it) { return reinterpret_cast<Node*>(it.link)->value; }

  Node* Append(const T& value) {
    Node* node = NewNode(value);
    RawAppend(&node->link);
    return node;
  }

  ~sutl_LIST() {
    while (!First().AtEnd()) FreeNode(RawRemove(First()));
  }
};
