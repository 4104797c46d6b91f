/*
 * Pins down how the byte-budgeted cache charges its entries and picks what to evict. Small budgets
 * and made-up sizes bring each insertion to or over the limit, and the tests then look at which
 * keys remain and how many bytes are charged. The stored integers serve only to tell values apart.
 */
#include "ambrisa/render/byte_budget_lru.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ambrisa::render {
namespace {

using Cache = ByteBudgetLru<std::string, std::shared_ptr<int>>;

TEST(ByteBudgetLru, InsertThenEvictDropsTheLeastRecentlyUsedFirst) {
  Cache cache(100, LruEviction::AfterInsert);
  cache.insert("a", std::make_shared<int>(1), 40);
  cache.insert("b", std::make_shared<int>(2), 40);
  ASSERT_TRUE(cache.get("a"));  // a is now the most recent
  // Raises the total to 120 of 100 bytes, so one entry must go, and that is b because a was just
  // read.
  cache.insert("c", std::make_shared<int>(3), 40);
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_EQ(cache.bytes(), 80u);
}

TEST(ByteBudgetLru, AnEntryAtTheBudgetStaysAndIsNeverEvictedByItsOwnInsertion) {
  Cache cache(100, LruEviction::AfterInsert);
  cache.insert("a", std::make_shared<int>(1), 30);
  // 130 bytes are over budget, so a leaves; the remaining 100 equal the budget and are allowed.
  cache.insert("big", std::make_shared<int>(2), 100);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("big"));
  EXPECT_EQ(cache.bytes(), 100u);
}

TEST(ByteBudgetLru, ReplacingAKeyRechargesIt) {
  Cache cache(100, LruEviction::AfterInsert);
  cache.insert("a", std::make_shared<int>(1), 60);
  // The old 60 bytes are given back before 10 are charged; otherwise the total would be 70.
  cache.insert("a", std::make_shared<int>(2), 10);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 10u);
  EXPECT_EQ(**cache.get("a"), 2);
}

TEST(ByteBudgetLru, MakeRoomFirstEvictsBeforeTheNewEntryArrives) {
  Cache cache(100, LruEviction::BeforeInsert);
  cache.insert("a", std::make_shared<int>(1), 50);
  cache.insert("b", std::make_shared<int>(2), 50);
  cache.insert("c", std::make_shared<int>(3), 10);  // 110 > 100: a leaves first
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(cache.bytes(), 60u);
}

TEST(ByteBudgetLru, AnEvictedValueLivesOnInItsHolders) {
  Cache cache(10, LruEviction::AfterInsert);
  cache.insert("a", std::make_shared<int>(7), 10);
  // Copies the shared pointer, so the integer outlives its eviction.
  std::shared_ptr<int> held = *cache.get("a");
  cache.insert("b", std::make_shared<int>(8), 10);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_EQ(*held, 7);
}

}  // namespace
}  // namespace ambrisa::render
