// Tests of the intrusive list: link order, the count cache and its recount, transfers, and the ends.
#include "utl_listbase.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using IntList = sutl_LIST<int>;

// Gives the Raw calls a bare link to a fresh node. Unlinking does not free that node, so a link
// that RawRemove returns still has to go to FreeNode.
sutl_list_link* NodeLink(int value) { return &IntList::NewNode(value)->link; }

// The values from front to back, checking that the backward chain mirrors the forward one.
std::vector<int> Values(const sutl_list_base& list) {
  std::vector<int> forward;
  for (sutl_list_base_iter it = list.First(); !it.AtEnd(); it.Forward()) {
    forward.push_back(IntList::ValueOf(it));
  }
  std::vector<int> backward;
  for (sutl_list_base_iter it = list.Last(); !it.AtEnd(); it.Backward()) {
    // Inserting at the front turns the back-to-front walk into forward order, so the two vectors
    // compare directly.
    backward.insert(backward.begin(), IntList::ValueOf(it));
  }
  // A mismatch is recorded but does not stop the test: the fatal ASSERT forms cannot be used in a
  // function that returns a value.
  EXPECT_EQ(forward, backward);
  return forward;
}

// The iterator on the element holding value.
sutl_list_base_iter Find(const sutl_list_base& list, int value) {
  // With duplicates the first match wins. A value that is not in the list gives an iterator at the
  // end, which the transfer calls ignore.
  sutl_list_base_iter it = list.First();
  while (!it.AtEnd() && IntList::ValueOf(it) != value) it.Forward();
  return it;
}

TEST(ListBase, NewListIsEmptyAndBothEndsAreSentinels) {
  IntList list;
  EXPECT_EQ(list.Size(), 0);
  EXPECT_TRUE(list.IsEmpty());
  // In an empty list each walk starts on the opposite sentinel, so a loop that tests AtEnd first
  // never reads a value.
  EXPECT_EQ(list.First().link, &list.back);
  EXPECT_EQ(list.Last().link, &list.front);
  EXPECT_TRUE(list.First().AtEnd());
  EXPECT_TRUE(list.Last().AtEnd());
}

TEST(ListBase, InsertOperationsLinkWhereTheySay) {
  IntList list;
  list.RawInsert(NodeLink(1));
  list.RawInsert(NodeLink(2));
  EXPECT_EQ(Values(list), (std::vector<int>{2, 1}));
  list.RawAppend(NodeLink(3));
  list.RawAppend(NodeLink(4));
  EXPECT_EQ(Values(list), (std::vector<int>{2, 1, 3, 4}));
  list.RawInsertBefore(NodeLink(5), Find(list, 1));
  list.RawInsertAfter(NodeLink(6), Find(list, 4));
  EXPECT_EQ(Values(list), (std::vector<int>{2, 5, 1, 3, 4, 6}));
  // Reads the cached field directly, because Size() could recount and hide a missed update.
  EXPECT_EQ(list.count, 6);
}

TEST(ListBase, RemovalFromZeroOrStaleCountGoesStaleAndRecounts) {
  IntList list;
  sutl_list_link* only = NodeLink(1);
  list.RawAppend(only);
  EXPECT_EQ(list.RawRemove(list.First()), only);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.count, 0);
  IntList::FreeNode(only);

  for (int v : {1, 2, 3}) list.Append(v);
  // Three elements with a count of 0: the removal gives -1, the stale mark. The append must leave
  // it at -1, since adding one would yield a believable but wrong 0. Size() then walks the two
  // remaining elements and stores 2.
  list.count = 0;  // a count that can no longer be trusted
  IntList::FreeNode(list.RawRemove(Find(list, 2)));
  EXPECT_EQ(list.count, -1);
  list.RawAppend(NodeLink(4));
  EXPECT_EQ(list.count, -1);
  IntList::FreeNode(list.RawRemove(Find(list, 1).link));
  EXPECT_EQ(list.count, -1);
  EXPECT_EQ(list.Size(), 2);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(Values(list), (std::vector<int>{3, 4}));
}

TEST(ListBase, TransferListMovesEverythingInOrderAndLeavesEmptySourceAlone) {
  IntList source;
  IntList target;
  target.Append(1);
  // The receiver is the source and the argument is the target. With nothing to move, both counts
  // stay known.
  source.TransferList(target);
  EXPECT_EQ(source.count, 0);
  EXPECT_EQ(target.count, 1);

  for (int v : {2, 3, 4}) source.Append(v);
  source.TransferList(target);
  // Moving a whole list gives up both counts, even that of the emptied source, until Size() is
  // called on each.
  EXPECT_EQ(source.count, -1);
  EXPECT_EQ(target.count, -1);
  EXPECT_TRUE(source.IsEmpty());
  EXPECT_EQ(source.Size(), 0);
  EXPECT_EQ(target.Size(), 4);
  EXPECT_EQ(Values(target), (std::vector<int>{1, 2, 3, 4}));
}

TEST(ListBase, TransferSublistSplicesTheInclusiveRun) {
  IntList source;
  IntList target;
  for (int v : {1, 2, 3, 4, 5}) source.Append(v);
  target.Append(9);
  source.TransferSublist(target, Find(source, 2), Find(source, 4));
  EXPECT_EQ(Values(source), (std::vector<int>{1, 5}));
  EXPECT_EQ(Values(target), (std::vector<int>{9, 2, 3, 4}));
  EXPECT_EQ(source.Size(), 2);
  EXPECT_EQ(target.Size(), 4);
}

TEST(ListBase, TransferItemMovesInFifoOrderAndKeepsCounts) {
  IntList source;
  IntList target;
  for (int v : {1, 2, 3}) source.Append(v);
  while (!source.IsEmpty()) source.TransferItem(target, source.First());
  EXPECT_EQ(Values(target), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(target.count, 3);
  // Taking the last element leaves a count of 0, and one more removal makes it stale.
  EXPECT_EQ(source.count, 0);
  target.TransferItem(source, target.First());
  // The target really holds 2 and 3 here. Forcing the count to 0 makes the next transfer leave -1,
  // and Size() then finds the one element left, 3.
  target.count = 0;
  target.TransferItem(source, target.First());
  EXPECT_EQ(target.count, -1);
  EXPECT_EQ(target.Size(), 1);
  EXPECT_EQ(Values(source), (std::vector<int>{1, 2}));
}

TEST(ListBase, TransfersAtAnEndChangeNothing) {
  IntList source;
  IntList target;
  for (int v : {1, 2}) source.Append(v);
  sutl_list_base_iter parked;
  parked.MakeEnd();
  // A sentinel carries no value and must stay in its list, so both sentinels are tried, then an
  // iterator that is on no list.
  source.TransferItem(target, sutl_list_base_iter{&source.back});
  source.TransferItem(target, sutl_list_base_iter{&source.front});
  source.TransferItem(target, parked);
  // One valid end is not enough: a run with either end parked moves nothing.
  source.TransferSublist(target, source.First(), parked);
  source.TransferSublist(target, parked, source.Last());
  EXPECT_EQ(source.count, 2);
  EXPECT_EQ(target.count, 0);
  EXPECT_EQ(Values(source), (std::vector<int>{1, 2}));
  EXPECT_TRUE(target.IsEmpty());
}

TEST(ListBase, ParkedIteratorIsAtAnEndInBothDirections) {
  sutl_list_base_iter it;
  it.MakeEnd();
  sutl_list_base_iter other;
  other.MakeEnd();
  EXPECT_EQ(it, other);
  EXPECT_TRUE(it.AtEnd());
  // Stepping a parked iterator leaves it where it is, as the final comparison with the untouched
  // one confirms.
  it.Forward();
  EXPECT_TRUE(it.AtEnd());
  it.Backward();
  EXPECT_TRUE(it.AtEnd());
  EXPECT_EQ(it, other);
}

}  // namespace
