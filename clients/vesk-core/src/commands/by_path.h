// Items kept in one array sorted by their paths, one item per path, looked up by binary search.
//
// The order is the byte order of the paths (std::string's operator<, which compares bytes as
// unsigned): the order of the anchor store's "ORDER BY path" under SQLite's BINARY collation and
// of the server's listing. No path is kept a second time as a key and no node is allocated per
// item; sequences in this order can be merged side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anchor.h"

namespace vesk::commands {

// Which of the items with the same path a `ByPath` keeps.
enum class SamePath { KeepFirst, KeepLast };

// `Path` is the member (pointer) that holds an item's path: a std::string or a std::string_view.
template <class T, auto Path>
class ByPath {
public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    ByPath() = default;
    // Sorted (stably, and not at all when already sorted), then one item per path.
    ByPath(std::vector<T> items, SamePath same) : items_(std::move(items)) { settle(same); }

    static std::string_view path_of(const T& item) { return std::string_view(std::invoke(Path, item)); }

    const_iterator find(std::string_view path) const { return found(items_, path); }
    // Its path must not be changed.
    iterator find(std::string_view path) { return found(items_, path); }
    bool contains(std::string_view path) const { return find(path) != end(); }
    // The item at `path`; std::out_of_range when there is none.
    const T& at(std::string_view path) const {
        auto it = find(path);
        if (it == end()) throw std::out_of_range("no item at this path");
        return *it;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    void clear() { items_.clear(); }
    // Hands the items over in their order, leaving none.
    std::vector<T> take() && { return std::exchange(items_, {}); }

    // Puts `item` in its place, replacing the item with its path; true when it was new. Linear in
    // the size: for many items, `merge`.
    bool insert_or_assign(T item) {
        auto it = lower(items_, path_of(item));
        if (it != items_.end() && path_of(*it) == path_of(item)) {
            *it = std::move(item);
            return false;
        }
        items_.insert(it, std::move(item));
        return true;
    }
    // Puts `item` in its place unless an item has its path; true when it was put.
    bool emplace(T item) {
        auto it = lower(items_, path_of(item));
        if (it != items_.end() && path_of(*it) == path_of(item)) return false;
        items_.insert(it, std::move(item));
        return true;
    }
    // Every item of `more` in its place, replacing the items with their paths (and of two in
    // `more` with the same path, the later); one sort.
    void merge(std::vector<T> more) {
        if (more.empty()) return;
        std::vector<T> all;
        all.reserve(items_.size() + more.size());
        std::move(items_.begin(), items_.end(), std::back_inserter(all));
        std::move(more.begin(), more.end(), std::back_inserter(all));
        items_ = std::move(all);
        settle(SamePath::KeepLast);
    }
    // Takes out every item for which `pred` holds; the number taken out.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        return std::erase_if(items_, pred);
    }
    // The number of items taken out (0 or 1).
    std::size_t erase(std::string_view path) {
        auto it = find(path);
        if (it == items_.end()) return 0;
        items_.erase(it);
        return 1;
    }

private:
    static bool before(const T& a, const T& b) { return path_of(a) < path_of(b); }

    template <class Items>
    static auto lower(Items& items, std::string_view path) {
        return std::lower_bound(items.begin(), items.end(), path,
                                [](const T& item, std::string_view p) { return path_of(item) < p; });
    }
    template <class Items>
    static auto found(Items& items, std::string_view path) {
        auto it = lower(items, path);
        return it != items.end() && path_of(*it) == path ? it : items.end();
    }

    void settle(SamePath same) {
        // Items given in strictly ascending order (the store's rows, a listing) are settled
        // already: one comparison each tells.
        auto out_of_order = [](const T& a, const T& b) { return !before(a, b); };
        if (std::adjacent_find(items_.begin(), items_.end(), out_of_order) == items_.end()) return;
        if (!std::is_sorted(items_.begin(), items_.end(), before))
            std::stable_sort(items_.begin(), items_.end(), before);
        auto out = items_.begin();
        for (auto it = items_.begin(); it != items_.end();) {
            auto run = it;
            while (run + 1 != items_.end() && path_of(run[1]) == path_of(*it)) ++run;
            auto kept = same == SamePath::KeepFirst ? it : run;
            if (out != kept) *out = std::move(*kept);
            ++out;
            it = run + 1;
        }
        items_.erase(out, items_.end());
    }

    std::vector<T> items_;
};

// Anchor rows by path, kept compact (`anchor::RowStore`); of rows with the same path the last
// given is kept. Rows are read through `anchor::Row`; a step that needs a whole entry makes one
// (`Row::entry`). Rows and the texts they give stay valid while this value lives (moving it keeps
// them), and are let go with it.
class AnchorByPath : public ByPath<anchor::Row, &anchor::Row::path> {
public:
    AnchorByPath() = default;
    // Rows as the store gives them (already in path order, one per path).
    explicit AnchorByPath(anchor::Rows rows)
        : ByPath(std::move(rows.rows), SamePath::KeepLast), store_(std::move(rows.store)) {}
    explicit AnchorByPath(const std::vector<anchor::Entry>& rows) { merge(rows); }
    // Rows given by hand with their paths, each row's path set to the one given.
    AnchorByPath(std::initializer_list<std::pair<std::string_view, anchor::Entry>> rows) {
        for (const auto& [path, row] : rows) insert_or_assign(at_path(path, row));
    }

    bool insert_or_assign(const anchor::Entry& row) { return ByPath::insert_or_assign(store_.add(row)); }
    // `row` unless a row has its path; true when it was put.
    bool emplace(const anchor::Entry& row) {
        if (contains(row.path)) return false;
        return ByPath::emplace(store_.add(row));
    }
    // `row` at `path` (its path set to that) unless a row has that path; true when it was put.
    bool emplace(std::string_view path, anchor::Entry row) { return emplace(at_path(path, std::move(row))); }
    // Every row of `more` in its place, as `ByPath::merge`.
    void merge(const std::vector<anchor::Entry>& more) {
        std::vector<anchor::Row> rows;
        rows.reserve(more.size());
        for (const auto& row : more) rows.push_back(store_.add(row));
        ByPath::merge(std::move(rows));
    }

private:
    static anchor::Entry at_path(std::string_view path, anchor::Entry row) {
        row.path = path;
        return row;
    }

    anchor::RowStore store_;
};

// Finds the items of a sequence in path order (a `ByPath`, `CloudEntries`) for paths asked in
// ascending order, as one merge with it: each search moves on from where the last one ended, in
// steps that double, so that a run of neighbours costs a comparison or two each. A path asked out
// of order is found all the same (the search starts again from the front).
template <class Items>
class PathCursor {
public:
    using const_iterator = typename Items::const_iterator;

    explicit PathCursor(const Items& items) : begin_(items.begin()), end_(items.end()), at_(begin_) {}

    const_iterator find(std::string_view path) {
        // Every item before `at_` sorts before `path` or the search starts from the front.
        if (at_ != begin_ && !(path_of(*std::prev(at_)) < path)) at_ = begin_;
        auto lo = at_;
        const int here = lo == end_ ? 1 : path_of(*lo).compare(path);
        if (here == 0) {
            at_ = std::next(lo);  // the next path asked is usually the next item's
            return lo;
        }
        if (here < 0) {
            for (std::ptrdiff_t step = 1;; step *= 2) {
                auto hi = lo + std::min(step, end_ - lo);
                if (hi == end_ || !(path_of(*hi) < path)) {
                    lo = std::lower_bound(lo + 1, hi, path,
                                          [](const auto& item, std::string_view p) { return path_of(item) < p; });
                    break;
                }
                lo = hi;
            }
        }
        if (lo != end_ && path_of(*lo) == path) {
            at_ = std::next(lo);
            return lo;
        }
        at_ = lo;
        return end_;
    }
    bool contains(std::string_view path) { return find(path) != end_; }
    const_iterator end() const { return end_; }

private:
    template <class T>
    static std::string_view path_of(const T& item) {
        if constexpr (requires { item.first; })
            return std::string_view(item.first);
        else if constexpr (requires { item.path(); })
            return item.path();
        else
            return std::string_view(item.path);
    }

    const_iterator begin_;
    const_iterator end_;
    const_iterator at_;
};

// Whether a path is a proper ancestor of one of the given paths (the text before one of their
// "/"), as `parent_paths(paths).contains(path)` tells, without a set of every ancestor: the paths
// below a directory are those that begin with its path and a "/", side by side in byte order.
// The texts must outlive it.
class Ancestors {
public:
    // Sorted unless already in order.
    explicit Ancestors(std::vector<std::string_view> paths) : sorted_(std::move(paths)) {
        if (!std::is_sorted(sorted_.begin(), sorted_.end())) std::sort(sorted_.begin(), sorted_.end());
    }
    // Paths that the caller knows to be in byte order already (from sequences in path order).
    struct InOrder {};
    Ancestors(std::vector<std::string_view> paths, InOrder) : sorted_(std::move(paths)) {}
    bool contains(std::string_view path) const {
        std::string below;
        below.reserve(path.size() + 1);
        below.append(path).push_back('/');
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(below));
        return it != sorted_.end() && it->starts_with(below);
    }

private:
    std::vector<std::string_view> sorted_;
};

// The row an iterator of `AnchorByPath` (an `anchor::Row`) or of a map from path to row (an
// `anchor::Entry`) points at.
template <class It>
const auto& row_of(const It& it) {
    if constexpr (requires { it->second; })
        return it->second;
    else
        return *it;
}

// An anchor row as an entry: `row_of`'s either kind.
inline anchor::Entry entry_of(const anchor::Row& row) { return row.entry(); }
inline const anchor::Entry& entry_of(const anchor::Entry& entry) { return entry; }

}  // namespace vesk::commands
