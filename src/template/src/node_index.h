// Lookups of template nodes by id, shared by the scope functions and the
// dependency order so that large templates are not scanned again per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "kavro_template/def.h"

namespace kavro_template::detail {

using Scope = std::optional<std::string>;

// Node ids as dense numbers: the n-th distinct id in document order is n.
// Resolved once, they let per-run tables be plain vectors.
using Id = std::uint32_t;
inline constexpr Id kNoId = UINT32_MAX;

class NodeIndex {
 public:
  explicit NodeIndex(const def::Template& t);
  // The first node in document order with exactly this id, or nullptr.
  const def::Node* find(std::string_view id) const;
  const def::Template& tmpl() const { return t_; }

  // The number of an id, kNoId when no node has it.
  Id id_of(std::string_view id) const { return id_of(id, hash(id)); }
  // The same with the text's hash already worked out, and a hint to bring
  // the table entry for such a hash into the cache: a pass resolving many
  // ids asks a few ahead, so their table reads overlap instead of waiting
  // on memory one by one.
  static std::size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  Id id_of(std::string_view id, std::size_t hash) const;
  void prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // Calls each(i, hash of text(i)) for i from 0 to n - 1, having asked for
  // the table entries of the texts a few places ahead.
  template <class Text, class Each>
  void each_hashed(std::size_t n, Text text, Each each) const {
    constexpr std::size_t ahead = 16;  // a power of two
    std::size_t ring[ahead];
    for (std::size_t i = 0; i < n && i < ahead; ++i) prefetch(ring[i] = hash(text(i)));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t h = ring[i % ahead];
      if (i + ahead < n) prefetch(ring[i % ahead] = hash(text(i + ahead)));
      each(i, h);
    }
  }
  // The number of the id of the node at this document position.
  Id id_at(std::size_t position) const { return at_[position]; }
  // The first node in document order with this id number.
  const def::Node& first(Id id) const { return *first_[id]; }
  std::size_t ids() const { return first_.size(); }
  std::size_t position(const def::Node& n) const {
    return static_cast<std::size_t>(&n - t_.nodes.data());
  }

 private:
  const def::Template& t_;
  // Id numbers by text, open addressing over a power-of-two table at most
  // half full: a slot holds an id number (kNoId when empty) and the upper
  // bits of its text's hash, so texts are compared only on a likely match.
  struct Slot {
    std::uint32_t tag;
    Id id;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<const def::Node*> first_;
  std::vector<Id> at_;
};

std::vector<std::string> ancestors(const NodeIndex& index, std::string_view id);
std::optional<std::string> lift(const NodeIndex& index, std::string_view id, const Scope& scope);

}  // namespace kavro_template::detail
