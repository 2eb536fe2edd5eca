#pragma once
// A frame-keyed table of a blackboard shared by pipeline nodes: records
// ordered by frame value alone (the tag takes no part), at most kCapacity of
// them, guarded by a mutex of the blackboard's own that the table is bound
// to at construction. The blackboard owns both; the table is neither
// copyable nor movable, since a copy would share the mutex.
//
// store, storeOrMerge, copy and copyNewest take the mutex themselves for one insert
// or one copy; whoever walks the inherited map directly holds the mutex.
// Nobody holds two tables' mutexes at once.

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK {

template <typename Record>
class FrameTable : public std::map<TaggedId, Record> {
 public:
  static constexpr std::size_t kCapacity = 5;

  explicit FrameTable(std::mutex& mutex) : mMutex(mutex) {}
  FrameTable(const FrameTable&) = delete;
  FrameTable& operator=(const FrameTable&) = delete;

  // Capacity rule: a record whose frame value is present already is dropped
  // (false) and the stored one stays; otherwise the oldest record goes when
  // the table is full and the new one is inserted (true).
  bool store(const TaggedId& id, Record record) {
    std::lock_guard<std::mutex> lock(mMutex);
    return insertLocked(id, std::move(record));
  }

  // As store, except that a record present already is handed to
  // `combine(stored, record)` instead of being kept as it is.
  template <typename Combine>
  void storeOrMerge(const TaggedId& id, Record record, Combine&& combine) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = this->find(id);
    if (it == this->end())
      insertLocked(id, std::move(record));
    else
      combine(it->second, std::move(record));
  }

  // Copy of the record stored under `id`'s value; false when there is none.
  bool copy(const TaggedId& id, Record& out) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = this->find(id);
    if (it == this->end()) return false;
    out = it->second;
    return true;
  }

  // Copy of the newest record (largest frame value); false when empty.
  bool copyNewest(Record& out) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (this->empty()) return false;
    out = this->rbegin()->second;
    return true;
  }

  std::size_t lockedSize() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return this->size();
  }

 private:
  bool insertLocked(const TaggedId& id, Record&& record) {
    if (this->find(id) != this->end()) return false;
    if (this->size() >= kCapacity) this->erase(this->begin());
    this->emplace(id, std::move(record));
    return true;
  }

  std::mutex& mMutex;
};

}  // namespace ZEBSDK
