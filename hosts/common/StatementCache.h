#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kelvor::hostdb {

// The prepared statements of a manager by key, the least recently used one
// given back for the manager to free once there are more than the capacity:
// a host that builds its texts with values in them must not make the
// database hold a statement per value.
template <class THandle>
class TStatementCache {
 public:
  explicit TStatementCache(size_t capacity) : capacity_(capacity) {}

  // The handle of the key, now the most recently used; null when missing.
  THandle* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &entries_.front().second;
  }

  // Adds a key that is not there; gives back the handle that had to go.
  std::optional<THandle> Add(const std::string& key, THandle handle) {
    std::optional<THandle> evicted;
    if (entries_.size() >= capacity_) {
      evicted = std::move(entries_.back().second);
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(key, std::move(handle));
    index_[key] = entries_.begin();
    return evicted;
  }

  // Forgets the key, whose handle the server no longer holds.
  void Erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
  }

  // Forgets every entry, giving each handle to free(handle).
  template <class TFree>
  void Clear(TFree free) {
    for (auto& entry : entries_) free(entry.second);
    entries_.clear();
    index_.clear();
  }

 private:
  using TEntries = std::list<std::pair<std::string, THandle>>;
  size_t capacity_;
  TEntries entries_;  // most recently used first
  std::unordered_map<std::string, typename TEntries::iterator> index_;
};

}  // namespace kelvor::hostdb
