#pragma once
// The object type of ordered_json (json_output.h): members kept in the order
// they were read or inserted, as nlohmann's ordered_map keeps them (the saves
// list and every written line rely on it), but found through a hash index
// instead of a scan, so an object of n keys is read in O(n), not O(n^2).
// Small objects (most of what the provider sends) keep the plain scan and no
// index. Only what basic_json uses is exposed, so nothing changes the members
// without the index seeing it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tirsano::common {

// A keyed hash of an object key. Its key is drawn once a process, so a peer
// cannot choose keys that all land in one place of the index.
std::uint64_t json_key_hash(std::string_view key) noexcept;

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedOrderedMap : private std::vector<std::pair<const Key, T>, Allocator> {
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  // Anything a key can be looked up by: the key type, a view, a literal.
  template <class K>
  using KeyLike = std::enable_if_t<std::is_convertible_v<const std::remove_cvref_t<K>&, std::string_view>, int>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using key_compare = std::equal_to<>;

  // From this many members on, keys are found through the index.
  static constexpr size_type INDEX_FROM = 16;

  IndexedOrderedMap() noexcept = default;
  explicit IndexedOrderedMap(const Allocator& alloc) noexcept : Container(alloc) {}
  template <class It>
  IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Container(first, last, alloc) {
    rebuild_index();
  }
  IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container(init, alloc) {
    rebuild_index();
  }
  IndexedOrderedMap(const IndexedOrderedMap&) = default;
  IndexedOrderedMap& operator=(const IndexedOrderedMap&) = default;
  // What was moved from is left empty, with no index.
  IndexedOrderedMap(IndexedOrderedMap&& other) noexcept
      : Container(std::move(other.items())), index_(std::move(other.index_)) {
    other.clear();
  }
  IndexedOrderedMap& operator=(IndexedOrderedMap&& other) noexcept {
    if (this != &other) {
      items() = std::move(other.items());
      index_ = std::move(other.index_);
      other.clear();
    }
    return *this;
  }

  using Container::begin;
  using Container::cbegin;
  using Container::cend;
  using Container::empty;
  using Container::end;
  using Container::max_size;
  using Container::size;

  void clear() noexcept {
    Container::clear();
    index_.clear();
  }

  // A key already there keeps its place and value (the reader then assigns
  // the value, so a key repeated in a text keeps its first place and takes
  // its last value).
  template <class K, KeyLike<K> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (const size_type at = position_of(key); at != npos) return {begin() + at, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    index_last();
    return {std::prev(end()), true};
  }

  template <class K, KeyLike<K> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K, KeyLike<K> = 0>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K, KeyLike<K> = 0>
  T& at(const K& key) {
    return items()[found(key)].second;
  }
  template <class K, KeyLike<K> = 0>
  const T& at(const K& key) const {
    return items()[found(key)].second;
  }

  template <class K, KeyLike<K> = 0>
  iterator find(const K& key) {
    const size_type at = position_of(key);
    return at == npos ? end() : begin() + at;
  }
  template <class K, KeyLike<K> = 0>
  const_iterator find(const K& key) const {
    const size_type at = position_of(key);
    return at == npos ? end() : begin() + at;
  }
  template <class K, KeyLike<K> = 0>
  size_type count(const K& key) const {
    return position_of(key) == npos ? 0 : 1;
  }

  std::pair<iterator, bool> insert(value_type&& item) { return emplace(item.first, std::move(item.second)); }
  std::pair<iterator, bool> insert(const value_type& item) {
    if (const size_type at = position_of(item.first); at != npos) return {begin() + at, false};
    Container::push_back(item);
    index_last();
    return {std::prev(end()), true};
  }
  template <class InputIt,
            std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                                   std::input_iterator_tag>,
                             int> = 0>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K, KeyLike<K> = 0>
  size_type erase(const K& key) {
    const size_type at = position_of(key);
    if (at == npos) return 0;
    erase(begin() + at);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const auto from = static_cast<size_type>(first - begin());
    const auto count = static_cast<size_type>(last - first);
    if (count == 0) return first;
    // The keys are const, so the members after the gap are rebuilt in place
    // one step forward, as nlohmann's ordered_map does.
    for (auto it = first; last != end(); ++it, ++last) {
      it->~value_type();
      new (&*it) value_type{std::move(*last)};
    }
    Container::resize(size() - count);
    unindex(from, count);
    return begin() + static_cast<std::ptrdiff_t>(from);
  }

  friend bool operator==(const IndexedOrderedMap& a, const IndexedOrderedMap& b) { return a.items() == b.items(); }
  friend auto operator<=>(const IndexedOrderedMap& a, const IndexedOrderedMap& b) { return a.items() <=> b.items(); }

 private:
  // One member's place in the index: its position plus one (zero marks a free
  // slot) and the low half of its key's hash, which also picks the slot.
  struct Slot {
    std::uint32_t position_plus_one;
    std::uint32_t hash;
  };
  static constexpr size_type npos = static_cast<size_type>(-1);

  Container& items() noexcept { return *this; }
  const Container& items() const noexcept { return *this; }

  size_type found(std::string_view key) const {
    const size_type at = position_of(key);
    if (at == npos) throw std::out_of_range("key not found");
    return at;
  }

  size_type position_of(std::string_view key) const {
    if (index_.empty()) {
      for (size_type i = 0; i < size(); ++i) {
        if (items()[i].first == key) return i;
      }
      return npos;
    }
    const auto hash = static_cast<std::uint32_t>(json_key_hash(key));
    const size_type mask = index_.size() - 1;
    for (size_type s = hash & mask;; s = (s + 1) & mask) {
      const Slot slot = index_[s];
      if (slot.position_plus_one == 0) return npos;
      if (slot.hash == hash && items()[slot.position_plus_one - 1].first == key) return slot.position_plus_one - 1;
    }
  }

  // Places a slot whose key is not in the table yet.
  static void place(std::vector<Slot>& table, Slot slot) {
    const size_type mask = table.size() - 1;
    size_type s = slot.hash & mask;
    while (table[s].position_plus_one != 0) s = (s + 1) & mask;
    table[s] = slot;
  }

  // Room for this many members with at most half the slots taken.
  static size_type slots_for(size_type members) {
    size_type slots = 2 * INDEX_FROM;
    while (slots < 2 * members) slots *= 2;
    return slots;
  }

  static Slot slot_of(size_type position, std::string_view key) {
    if (position >= UINT32_MAX) throw std::length_error("JSON object has too many members");
    return {static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(json_key_hash(key))};
  }

  // After a member was added at the end.
  void index_last() {
    if (size() < INDEX_FROM) return;
    if (index_.empty()) {
      rebuild_index();
      return;
    }
    if (2 * size() > index_.size()) {
      // Grown: the slots move by the hash they hold, no key is hashed again.
      std::vector<Slot> grown(index_.size() * 2, Slot{0, 0});
      for (const Slot& slot : index_) {
        if (slot.position_plus_one != 0) place(grown, slot);
      }
      index_ = std::move(grown);
    }
    place(index_, slot_of(size() - 1, items().back().first));
  }

  // From the members alone. A key given twice (only a constructor can) is
  // found at its first place: its later slot comes later in the same probe.
  void rebuild_index() {
    index_.clear();
    if (size() < INDEX_FROM) return;
    index_.assign(slots_for(size()), Slot{0, 0});
    for (size_type i = 0; i < size(); ++i) place(index_, slot_of(i, items()[i].first));
  }

  // After `count` members from position `from` on were erased.
  void unindex(size_type from, size_type count) {
    if (index_.empty()) return;
    if (size() < INDEX_FROM) {
      index_.clear();
      return;
    }
    std::vector<Slot> table(slots_for(size()), Slot{0, 0});
    for (Slot slot : index_) {
      if (slot.position_plus_one == 0) continue;
      const size_type at = slot.position_plus_one - 1;
      if (at >= from && at < from + count) continue;
      if (at >= from + count) slot.position_plus_one -= static_cast<std::uint32_t>(count);
      place(table, slot);
    }
    index_ = std::move(table);
  }

  std::vector<Slot> index_;  // empty below INDEX_FROM members
};

}  // namespace tirsano::common
