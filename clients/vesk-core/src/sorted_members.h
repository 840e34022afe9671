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
//
// A member's key is a `MemberKey`: one pointer to the text. The short keys that repeat through a
// document (the few member names of a listing's thousands of entries) are held once for the
// process and shared; any other key is a text of its own.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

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

namespace detail {
// The one shared text equal to `key`, kept until the process ends; null for a key longer than
// `SHARED_KEY_BYTES`, or once `SHARED_KEYS` different keys are held. Safe from any thread.
const std::string* shared_key(std::string_view key);
inline constexpr std::size_t SHARED_KEY_BYTES = 15;
inline constexpr std::size_t SHARED_KEYS = 1024;
// The shared empty text.
const std::string* empty_key();
}  // namespace detail

// The key of an object member, read as a `const std::string&` (which is what basic_json hands out
// for a key). Either a shared text (detail::shared_key) or a text the key owns alone.
class MemberKey {
public:
    MemberKey() noexcept : bits_(shared(detail::empty_key())) {}
    explicit MemberKey(std::string_view text) {
        const std::string* s = detail::shared_key(text);
        bits_ = s ? shared(s) : owned(new std::string(text));
    }
    explicit MemberKey(const char* text) : MemberKey(std::string_view(text)) {}
    explicit MemberKey(const std::string& text) : MemberKey(std::string_view(text)) {}
    explicit MemberKey(std::string&& text) {
        const std::string* s = detail::shared_key(text);
        bits_ = s ? shared(s) : owned(new std::string(std::move(text)));
    }
    MemberKey(const MemberKey& other) : bits_(other.is_owned() ? owned(new std::string(other.str())) : other.bits_) {}
    MemberKey(MemberKey&& other) noexcept : bits_(other.bits_) { other.bits_ = shared(detail::empty_key()); }
    MemberKey& operator=(const MemberKey& other) {
        if (this != &other) *this = MemberKey(other);
        return *this;
    }
    MemberKey& operator=(MemberKey&& other) noexcept {
        std::swap(bits_, other.bits_);
        return *this;
    }
    ~MemberKey() {
        if (is_owned()) delete text();
    }

    const std::string& str() const noexcept { return *text(); }
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }
    bool empty() const noexcept { return str().empty(); }
    std::size_t size() const noexcept { return str().size(); }
    const char* data() const noexcept { return str().data(); }

    friend bool operator==(const MemberKey& a, const MemberKey& b) noexcept {
        return a.bits_ == b.bits_ || a.str() == b.str();
    }
    friend std::strong_ordering operator<=>(const MemberKey& a, const MemberKey& b) noexcept {
        return std::string_view(a.str()) <=> std::string_view(b.str());
    }
    friend bool operator==(const MemberKey& a, std::string_view b) noexcept { return std::string_view(a.str()) == b; }
    friend std::strong_ordering operator<=>(const MemberKey& a, std::string_view b) noexcept {
        return std::string_view(a.str()) <=> b;
    }

private:
    static constexpr std::uintptr_t OWNED = 1;
    static std::uintptr_t shared(const std::string* s) noexcept { return reinterpret_cast<std::uintptr_t>(s); }
    static std::uintptr_t owned(std::string* s) noexcept { return reinterpret_cast<std::uintptr_t>(s) | OWNED; }
    bool is_owned() const noexcept { return (bits_ & OWNED) != 0; }
    std::string* text() const noexcept { return reinterpret_cast<std::string*>(bits_ & ~OWNED); }

    std::uintptr_t bits_;
};

// The map-like container nlohmann::basic_json takes as its object type. `Key` is the string type
// (std::string), which a `MemberKey` reads as; the comparator and allocator basic_json passes are
// not used: keys compare as byte strings.
template <class Key, class T, class... Unused>
class SortedMembers : public std::vector<std::pair<MemberKey, T>> {
public:
    using Container = std::vector<std::pair<MemberKey, T>>;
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
