/*
 * Stores a tracker record for a frame, handing the table a callback that joins it with one already
 * there.
 */
#include "ZEBSDK/Records/TargetFrameState.h"

#include <utility>

namespace ZEBSDK {

void storeTrackerRecord(TargetFrameState& state, const TaggedId& id, TrackerNodeData record) {
  state.trackerData.storeOrMerge(id, std::move(record),
                                 [](TrackerNodeData& stored, TrackerNodeData&& later) {
                                   if (stored.id.isNone()) {
                                     stored.id = later.id;
                                     stored.name = std::move(later.name);
                                   }
                                   // merge moves over only entries with new names; the others stay
                                   // behind in `later`.
                                   stored.results.merge(later.results);
                                 });
}

}  // namespace ZEBSDK
