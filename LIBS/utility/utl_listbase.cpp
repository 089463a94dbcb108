// List transfers, recounting, merge sort and median-of-medians selection. Every operation relinks
// nodes in place; nothing here allocates or copies a payload.
#include "utl_listbase.h"

namespace {

// The end that belongs to no list. Constant-initialised (before any dynamic initialisation runs) and
// never written afterwards.
sutl_list_link dummyend = {&dummyend, &dummyend};

// At or below this many elements Select sorts instead of partitioning.
constexpr long kSelectSortCutoff = 100;
// Selection pivots are medians of groups of this many elements.
constexpr long kGroupSize = 5;

}  // namespace

// All parked iterators share this one node, so two of them compare equal whichever lists they came
// from.
void sutl_list_base_iter::MakeEnd() { link = &dummyend; }

void sutl_list_base::TransferItem(sutl_list_base& other, const sutl_list_base_iter& it) {
  if (it.AtEnd()) return;
  // RawAppend overwrites both of the node's links, so it needs no self-loop in between. The
  // iterator still names the same element, now in other.
  other.RawAppend(RawRemove(it));
}

void sutl_list_base::TransferSublist(sutl_list_base& other, const sutl_list_base_iter& first,
                                     const sutl_list_base_iter& last) {
  if (first.AtEnd() || last.AtEnd()) return;
  sutl_list_link* before = first.link->previous;
  sutl_list_link* after = last.link->next;
  before->next = after;
  after->previous = before;
  // other's old last node is reached through other.back.previous, so that pointer is overwritten
  // last.
  first.link->previous = other.back.previous;
  last.link->next = &other.back;
  other.back.previous->next = first.link;
  other.back.previous = last.link;
  // The run's length is not known without walking it, so both counts go stale and the next Size()
  // does the walk.
  count = -1;
  other.count = -1;
}

void sutl_list_base::TransferList(sutl_list_base& other) {
  if (IsEmpty()) return;
  TransferSublist(other, First(), Last());
}

long sutl_list_base::Size() {
  if (count >= 0) return count;
  long n = 0;
  for (sutl_list_base_iter it = First(); !it.AtEnd(); it.Forward()) ++n;
  count = n;
  return n;
}

void sutl_list_base::Sort(sutl_list_base_iter& first, sutl_list_base_iter& last,
                          sutl_Comparator<sutl_list_base_iter>* comp) {
  unsigned long n = 1;
  for (sutl_list_link* l = first.link; l != last.link; l = l->next) ++n;
  // These two neighbours lie outside the range and stay put, so they lead to its new ends after
  // the sort. Either may be a sentinel.
  sutl_list_link* before = first.link->previous;
  sutl_list_link* after = last.link->next;
  Mergesort(first, n, comp);
  first.link = before->next;
  last.link = after->previous;
}

sutl_list_base_iter sutl_list_base::Mergesort(const sutl_list_base_iter& start, unsigned long n,
                                              sutl_Comparator<sutl_list_base_iter>* comp) {
  if (n <= 1) return sutl_list_base_iter{start.link->next};
  unsigned long half = n / 2;
  // Sorting a half may put another node at its head, but the node before the half does not move,
  // so that node's next finds the new head. With n = 5 the halves hold 2 and 3 elements.
  sutl_list_link* before = start.link->previous;
  sutl_list_base_iter second = Mergesort(start, half, comp);
  sutl_list_link* firstHalfEnd = second.link->previous;
  Mergesort(second, n - half, comp);
  return Merge(sutl_list_base_iter{before->next}, half, sutl_list_base_iter{firstHalfEnd->next}, n - half, comp);
}

sutl_list_base_iter sutl_list_base::Merge(sutl_list_base_iter a, unsigned long na, sutl_list_base_iter b,
                                          unsigned long nb, sutl_Comparator<sutl_list_base_iter>* comp) {
  sutl_list_base_iter out{a.link->previous};
  unsigned long i = 0;
  unsigned long j = 0;
  while (i < na || j < nb) {
    bool takeFirst;
    if (i == na) {
      takeFirst = false;
    } else if (j == nb) {
      takeFirst = true;
    } else {
      takeFirst = comp->Compare(a, b) < 0;
    }
    sutl_list_link* taken;
    if (takeFirst) {
      taken = a.link;
      a.Forward();
      ++i;
    } else {
      taken = b.link;
      // Step on before relinking: reinsertion rewrites the taken node's next, which would lead
      // back into the first run while that still has elements.
      b.Forward();
      ++j;
    }
    // The removal and the insertion cancel out in count, and a stale -1 stays -1.
    RawRemove(taken);
    RawInsertAfter(taken, out);
    out.link = taken;
  }
  return sutl_list_base_iter{out.link->next};
}

sutl_list_base_iter sutl_list_base::Select(long k, sutl_Comparator<sutl_list_base_iter>* comp) {
  if (Size() <= kSelectSortCutoff) {
    sutl_list_base_iter first = First();
    sutl_list_base_iter last = Last();
    Sort(first, last, comp);
    for (long i = 1; i < k; ++i) first.Forward();
    return first;
  }
  // The pivot is a node of this list and must compare equal to itself, so it lands in equal. That
  // leaves less and greater each shorter than the list, which makes the recursion end.
  sutl_list_base_iter pivot = ComputeMedianOfMedians(comp);
  sutl_list_base less;
  sutl_list_base equal;
  sutl_list_base greater;
  long nLess = 0;
  long nEqual = 0;
  while (!IsEmpty()) {
    sutl_list_base_iter e = First();
    long c = comp->Compare(e, pivot);
    if (c < 0) {
      TransferItem(less, e);
      ++nLess;
    } else if (c == 0) {
      TransferItem(equal, e);
      ++nEqual;
    } else {
      TransferItem(greater, e);
    }
  }
  sutl_list_base_iter result;
  // k is a rank in less, equal and greater laid end to end. With nLess 40 and nEqual 3, k = 42
  // falls in equal, and k = 60 becomes rank 17 in greater.
  if (k <= nLess) {
    result = less.Select(k, comp);
  } else if (k <= nLess + nEqual) {
    result = equal.First();
  } else {
    result = greater.Select(k - nLess - nEqual, comp);
  }
  // The nodes must leave the local lists before those lists' sentinels go out of scope. result
  // points to a node, so it stays valid through the moves.
  less.TransferList(*this);
  equal.TransferList(*this);
  greater.TransferList(*this);
  return result;
}

sutl_list_base_iter sutl_list_base::ComputeMedianOfMedians(sutl_Comparator<sutl_list_base_iter>* comp) {
  sutl_list_base work;
  sutl_list_base medians;
  sutl_list_base rest;
  sutl_list_base group;
  TransferList(work);
  long n = 0;
  long g = 0;
  long groupSize = 0;
  // Sorts the group, moves its element at position pick (from 0) to medians and the rest to rest.
  auto takeMedian = [&](long pick) {
    if (groupSize >= 2) {
      sutl_list_base_iter first = group.First();
      sutl_list_base_iter last = group.Last();
      group.Sort(first, last, comp);
    }
    sutl_list_base_iter median = group.First();
    for (long i = 0; i < pick; ++i) median.Forward();
    group.TransferItem(medians, median);
    ++g;
    group.TransferList(rest);
    groupSize = 0;
  };
  while (!work.IsEmpty()) {
    work.TransferItem(group, work.First());
    ++n;
    // Position 2 of 0..4 is the middle of a full group. Below, a leftover group of 4 also gives
    // position 2, and a single element gives position 0.
    if (++groupSize == kGroupSize) takeMedian(kGroupSize / 2);
  }
  if (groupSize > 0) takeMedian(groupSize / 2);
  // Up to five elements form one group, whose median is the pivot. Otherwise the middle median is
  // selected by rank from 1: 101 elements give 21 groups, so rank 11. Select and this method may
  // call each other, on ever shorter lists.
  sutl_list_base_iter pivot = n <= kGroupSize ? medians.First() : medians.Select(g / 2 + 1, comp);
  rest.TransferList(*this);
  medians.TransferList(*this);
  // The list is not empty, so pivot is one of its nodes, moved back above, never medians' sentinel.
  return pivot;  // NOLINT(clang-analyzer-core.StackAddressEscape)
}
