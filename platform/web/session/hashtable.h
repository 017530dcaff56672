#pragma once
// The server's tables keyed by browser address grow with the number of
// browsers seen at once. A hash table keeps its bucket array at its largest
// after its entries have gone, so these give buckets back as they empty.
#include <cstddef>
#include <new>

namespace web {

// Erases at from table; then, when the table fills less than a quarter of its
// (more than a few) buckets, it is rehashed to the size it holds. Never
// throws: a rehash that finds no memory leaves the table as it was.
template <class Table>
void EraseAndShrink(Table& table, typename Table::iterator at) noexcept {
    constexpr std::size_t kFewBuckets = 64;
    table.erase(at);
    if (table.bucket_count() > kFewBuckets && table.size() * 4 < table.bucket_count()) {
        try {
            table.rehash(0);
        } catch (const std::bad_alloc&) {
            // No room for the smaller table: the larger one stays.
        }
    }
}

}  // namespace web
