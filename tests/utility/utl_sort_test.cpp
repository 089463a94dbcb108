// Tests of list sorting and selection: ascending order with the reversed tie-break, ranges left in
// place around a sorted sub-range, k-th element selection and the median-of-medians pivot.
#include "utl_listbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// An element: ordered by key; tag tells equal keys apart (it is the position before sorting).
struct Item {
  int key;
  int tag;
};
using ItemList = sutl_LIST<Item>;

class KeyOrder : public sutl_Comparator<sutl_list_base_iter> {
 public:
  long Compare(const sutl_list_base_iter& a, const sutl_list_base_iter& b) override {
    ++calls;
    return static_cast<long>(ItemList::ValueOf(a).key) - ItemList::ValueOf(b).key;
  }
  long calls = 0;
};

void Fill(ItemList& list, const std::vector<int>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) list.Append(Item{keys[i], static_cast<int>(i)});
}

std::vector<int> Keys(const sutl_list_base& list) {
  std::vector<int> keys;
  for (sutl_list_base_iter it = list.First(); !it.AtEnd(); it.Forward()) {
    keys.push_back(ItemList::ValueOf(it).key);
  }
  return keys;
}

std::vector<int> Tags(const sutl_list_base& list) {
  std::vector<int> tags;
  for (sutl_list_base_iter it = list.First(); !it.AtEnd(); it.Forward()) {
    tags.push_back(ItemList::ValueOf(it).tag);
  }
  return tags;
}

// The order Sort must produce: ascending keys, equal keys in the reverse of their earlier order.
std::vector<int> ExpectedTags(const std::vector<int>& keys) {
  std::vector<int> tags(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) tags[i] = static_cast<int>(i);
  std::sort(tags.begin(), tags.end(), [&](int a, int b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a > b; });
  return tags;
}

void SortAll(ItemList& list, KeyOrder& order) {
  sutl_list_base_iter first = list.First();
  sutl_list_base_iter last = list.Last();
  list.Sort(first, last, &order);
  EXPECT_EQ(first, list.First());
  EXPECT_EQ(last, list.Last());
}

TEST(ListSort, SortsWholeListsWithReversedTies) {
  const std::vector<std::vector<int>> cases = {
      {3, 1, 2},           // plain reordering
      {7},                 // one element: first == last
      {1, 2, 3, 4, 5},     // already sorted: unchanged
      {5, 5, 5, 5},        // equal elements come out reversed
      {2, 1, 2, 1, 2, 0},  // mixed ties
  };
  for (const std::vector<int>& keys : cases) {
    ItemList list;
    Fill(list, keys);
    KeyOrder order;
    SortAll(list, order);
    EXPECT_EQ(Tags(list), ExpectedTags(keys)) << "keys[0] = " << keys[0] << ", n = " << keys.size();
    EXPECT_EQ(list.count, static_cast<long>(keys.size()));
  }
}

TEST(ListSort, LargeRandomSortMatchesModelWithinNLogNComparisons) {
  std::mt19937 rng(7);
  std::vector<int> keys(5000);
  for (int& k : keys) k = static_cast<int>(rng() % 300);
  ItemList list;
  Fill(list, keys);
  KeyOrder order;
  SortAll(list, order);
  EXPECT_EQ(Tags(list), ExpectedTags(keys));
  EXPECT_LE(order.calls, 5000L * 13);  // n * ceil(log2 n)
}

TEST(ListSort, SubRangeSortLeavesTheRestInPlace) {
  ItemList list;
  Fill(list, {9, 4, 3, 2, 1, 0});
  sutl_list_base_iter first = list.First();
  first.Forward();
  sutl_list_base_iter last = list.Last();
  last.Backward();
  KeyOrder order;
  list.Sort(first, last, &order);
  EXPECT_EQ(Keys(list), (std::vector<int>{9, 1, 2, 3, 4, 0}));
  EXPECT_EQ(ItemList::ValueOf(first).key, 1);
  EXPECT_EQ(ItemList::ValueOf(last).key, 4);
  EXPECT_EQ(list.count, 6);
}

TEST(ListSelect, SmallListIsSortedAndSelectOneGivesTheSmallest) {
  std::vector<int> keys(50);
  for (int i = 0; i < 50; ++i) keys[i] = (i * 37) % 50;
  ItemList list;
  Fill(list, keys);
  KeyOrder order;
  EXPECT_EQ(ItemList::ValueOf(list.Select(1, &order)).key, 0);
  EXPECT_EQ(list.count, 50) << "a sorted small list keeps its count";
  std::vector<int> sorted(keys);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Keys(list), sorted);
}

TEST(ListSelect, EveryRankOfALargeListAndListKeepsAllElements) {
  struct Case {
    int n;
    int distinctKeys;  // keys are drawn from this many values
  };
  for (const Case& c : {Case{1000, 1000}, Case{600, 7}, Case{101, 1}}) {
    std::mt19937 rng(c.n);
    std::vector<int> keys(c.n);
    for (int i = 0; i < c.n; ++i) keys[i] = c.distinctKeys == c.n ? i : static_cast<int>(rng() % c.distinctKeys);
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<int> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    ItemList list;
    Fill(list, keys);
    KeyOrder order;
    for (int k = 1; k <= c.n; ++k) {
      ASSERT_EQ(ItemList::ValueOf(list.Select(k, &order)).key, sorted[k - 1]) << "n " << c.n << " k " << k;
    }
    EXPECT_EQ(list.count, -1);
    EXPECT_EQ(list.Size(), c.n);
    std::vector<int> held = Keys(list);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, sorted);
  }
}

TEST(ListSelect, MedianOfMediansOfSmallLists) {
  struct Case {
    std::vector<int> keys;
    int pivot;
  };
  const std::vector<Case> cases = {
      {{4, 1, 5, 2, 3}, 3},  // five: the median
      {{3, 1, 2}, 2},        // three: the middle one
      {{4, 1, 3, 2}, 3},     // four: the upper middle
      {{6}, 6},
  };
  for (const Case& c : cases) {
    ItemList list;
    Fill(list, c.keys);
    KeyOrder order;
    EXPECT_EQ(ItemList::ValueOf(list.ComputeMedianOfMedians(&order)).key, c.pivot);
    EXPECT_EQ(list.Size(), static_cast<long>(c.keys.size()));
  }
}

TEST(ListSelect, MedianOfMediansSplitsALargeListFairly) {
  ItemList list;
  std::vector<int> keys(1000);
  for (int i = 0; i < 1000; ++i) keys[i] = (i * 613) % 1000;
  Fill(list, keys);
  KeyOrder order;
  int pivot = ItemList::ValueOf(list.ComputeMedianOfMedians(&order)).key;
  // The median of 200 group medians has at least 3/10 of the elements on either side.
  EXPECT_GE(pivot, 290);
  EXPECT_LE(pivot, 710);
  EXPECT_EQ(list.Size(), 1000);
}

}  // namespace
