#pragma once
// The framework's result side: merges the detector's and the tracker's
// records of one frame into one table, smooths tracked poses and keeps the
// tables of the last 5 frames.
//
// collect() takes the records of the frame state's current frame id: the
// tracker's result wins over the detector's, except that a found image or
// QR-code detection stays against a tracker that did not run on its target.
// Where the CAD tracker runs, a CAD detection is an unverified hypothesis:
// it enters as not found, and only the tracker reports a CAD pose; with CAD
// tracking off the detection is reported as it is. Tracked poses go
// through the target's filter (a target without one is left as it is); a
// target not found resets its filter once. A table already kept for the id
// stays. results() gives the table of the given id, else of the id before,
// else an empty table.
// Owns its pose smoothers (none until setupSmoothers(); an unknown method
// name gives a target no filter). collect() and the smoother set-up run on
// the caller's thread; results() may run on any thread: the history has its
// own mutex, held only to insert or to copy a table.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "ZEBSDK/ObjectTracker/Framework/TargetResult.h"
#include "ZEBSDK/Records/TargetFrameState.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class TargetManager;

using PoseSmootherTable = std::unordered_map<std::string, std::unique_ptr<SmoothingMethod<double>>>;

class ResultCollector {
 public:
  static constexpr std::size_t kHistoryCapacity = FrameTable<TargetResultTable>::kCapacity;

  // One filter per image, QR-code and CAD target when pose smoothing is on;
  // replaces the previous table (none when smoothing is off).
  void setupSmoothers(const FrameworkConfiguration& configuration, const TargetManager& targets);
  void dropSmoothers() { mPoseSmoothers.reset(); }
  const PoseSmootherTable* poseSmoothers() const { return mPoseSmoothers.get(); }
  // Whether the CAD tracker runs (true until set).
  void setCADTracking(bool runs) { mCADTracking = runs; }

  void collect(TargetFrameState& state);
  TargetResultTable results(const TaggedId& current);

 private:
  void smooth(TrackerNodeData& tracked);

  std::unique_ptr<PoseSmootherTable> mPoseSmoothers;
  bool mCADTracking = true;
  FrameTable<TargetResultTable> mResultHistory{mResultHistoryMutex};
  std::mutex mResultHistoryMutex;
};

}  // namespace ZEBSDK
