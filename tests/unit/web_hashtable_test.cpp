// A table keyed by browser address gives its buckets back as it empties, and
// keeps working through growth and shrinking.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "platform/web/session/hashtable.h"

namespace {

TEST(EraseAndShrink, ATableThatHeldThousandsComesBackToAFewBucketsAndKeepsItsEntries) {
    std::unordered_map<std::string, int> table;
    for (int i = 0; i < 3000; ++i) table.emplace("127.2." + std::to_string(i), i);
    const std::size_t full = table.bucket_count();
    ASSERT_GE(full, 3000u);
    for (int i = 10; i < 3000; ++i)
        web::EraseAndShrink(table, table.find("127.2." + std::to_string(i)));
    EXPECT_LE(table.bucket_count(), 64u * 4) << "from " << full;
    ASSERT_EQ(table.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(table.at("127.2." + std::to_string(i)), i);
    for (int i = 0; i < 10; ++i)
        web::EraseAndShrink(table, table.find("127.2." + std::to_string(i)));
    EXPECT_TRUE(table.empty());
    table.emplace("::1", 1);
    EXPECT_EQ(table.at("::1"), 1);
}

}  // namespace
