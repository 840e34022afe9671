// The members of a JSON object as one sorted array: `json::Value` keeps its objects in this
// container in place of a map, so an object costs one allocation for all its members rather than
// a node per member, and a lookup is a binary search.
//
// Keys are kept in byte order, the order a `std::map<std::string, ...>` keeps, so that a value
// writes the same text as before. Members usually arrive in that order (parsed text the engine or
// a service wrote, objects built key by key in order), and a member whose key sorts after the last
// is appended without a search.
//
// Unlike a map's, the members of an array move: inserting or erasing a member of an object
// invalidates references and iterators to the other members of that object (as for a vector).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vesk::json {

// The map-like container nlohmann::basic_json takes as its object type. `Key` is the string type;
// the comparator and allocator basic_json passes are not used: keys compare as byte strings.
template <class Key, class T, class... Unused>
class SortedMembers : public std::vector<std::pair<Key, T>> {
public:
    using Container = std::vector<std::pair<Key, T>>;
    using key_type = Key;
    using mapped_type = T;
    using value_type = typename Container::value_type;
    using size_type = typename Container::size_type;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    // Transparent, so that basic_json looks members up by a string_view without a copy.
    using key_compare = std::less<>;

    SortedMembers() = default;
    template <class It>
    SortedMembers(It first, It last) {
        insert(first, last);
    }
    SortedMembers(std::initializer_list<value_type> members) { insert(members.begin(), members.end()); }

    template <class K>
    iterator find(const K& key) {
        auto it = lower(key);
        return it != this->end() && std::string_view(it->first) == std::string_view(key) ? it : this->end();
    }
    template <class K>
    const_iterator find(const K& key) const {
        return const_cast<SortedMembers*>(this)->find(key);
    }
    template <class K>
    size_type count(const K& key) const {
        return find(key) == this->end() ? 0 : 1;
    }

    template <class K>
    T& at(const K& key) {
        auto it = find(key);
        if (it == this->end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        return const_cast<SortedMembers*>(this)->at(key);
    }

    // Adds the member `key` made from `args` unless the object has it already; either way the
    // iterator points at the member with that key.
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        auto it = lower(key);
        if (it != this->end() && std::string_view(it->first) == std::string_view(key)) return {it, false};
        it = Container::emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                std::forward_as_tuple(std::forward<Args>(args)...));
        return {it, true};
    }

    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key)).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    std::pair<iterator, bool> insert(const value_type& member) { return emplace(member.first, member.second); }
    std::pair<iterator, bool> insert(value_type&& member) {
        return emplace(std::move(member.first), std::move(member.second));
    }
    // Members of any map-like range; of keys given twice the first is kept, as a map keeps it.
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) emplace((*first).first, (*first).second);
    }

    template <class K>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == this->end()) return 0;
        Container::erase(it);
        return 1;
    }
    iterator erase(const_iterator pos) { return Container::erase(pos); }
    iterator erase(iterator pos) { return Container::erase(pos); }
    iterator erase(const_iterator first, const_iterator last) { return Container::erase(first, last); }

private:
    // The first member whose key is not less than `key`; the end straight away when `key` sorts
    // after the last member, the common case of members added in order.
    template <class K>
    iterator lower(const K& key) {
        const std::string_view k(key);
        if (this->empty() || std::string_view(this->back().first) < k) return this->end();
        return std::lower_bound(this->begin(), this->end(), k,
                                [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
    }
};

}  // namespace vesk::json
