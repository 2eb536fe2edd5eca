/*
 * Both sinks work through the same two helpers: collectNewest() compares frame ids and copies a
 * record, and writeRecords() turns the collected list into CSV text. process() only appends to
 * memory, and the file is touched in writeCsv() alone. The list is not emptied by writing, so a
 * second writeCsv() replaces the file with the full log again.
 */
#include "ZEBSDK/ObjectTracker/Framework/SinkNodes.h"

#include <cstdio>
#include <fstream>
#include <list>

#include <fmt/format.h>

namespace ZEBSDK {
namespace {

constexpr const char* kHeader = "mID,target,tx,ty,tz,qw,qx,qy,qz,Inliers,RMSE,Status\n";

template <typename Data>
void writeRecords(const std::filesystem::path& path, const std::list<Data>& records) {
  // Binary mode keeps "\n" as a single byte on every platform, and trunc discards the content of
  // an earlier file.
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file) return;
  file << kHeader;
  fmt::memory_buffer line;
  for (const Data& record : records) {
    for (const auto& [target, result] : record.results) {
      // Clearing keeps the buffer's memory, so one allocation can serve many lines.
      line.clear();
      const auto& t = result.pose.translation;
      const auto& q = result.pose.rotation;
      fmt::format_to(std::back_inserter(line),
                     "{},{},{:.9f},{:.9f},{:.9f},{:.9f},{:.9f},{:.9f},{:.9f},{},{:.9f},{}\n",
                     record.id.value, target, t.x(), t.y(), t.z(), q.w(), q.x(), q.y(), q.z(),
                     result.inliers, result.rmse, result.status);
      file.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
  }
}

// The newest record of `table`, or an empty one; true when the frame id moved.
template <typename Data>
bool collectNewest(TargetFrameState* state, const FrameTable<Data>& table, TaggedId& lastFrameId,
                   Data& out) {
  // The test is on the current frame id, not on the record's: a new frame without a new record
  // collects the old record again, under its old id.
  if (state->currentFrameId.load() == lastFrameId) return false;
  lastFrameId = state->currentFrameId.load();
  out = Data{};
  table.copyNewest(out);
  return true;
}

}  // namespace

DetectorSinkNode::DetectorSinkNode(const std::string& name, bool runOnBackground,
                                   FrameworkConfiguration* configuration)
    : SinkNode<TargetFrameState, DetectorNodeData>(name, runOnBackground),
      mConfiguration(configuration) {}

void DetectorSinkNode::process() {
  if (mFrameState == nullptr) return;
  DetectorNodeData record;
  if (!collectNewest(mFrameState, mFrameState->detectorData, mFrameId, record)) return;
  // An empty record is kept too; it counts in the collected list but has no targets and so adds no
  // line.
  mCollected.push_back(std::move(record));
}

void DetectorSinkNode::writeCsv() { writeRecords(mOutputPath, mCollected); }

PoseSinkNode::PoseSinkNode(const std::string& name, bool runOnBackground,
                           FrameworkConfiguration* configuration)
    : SinkNode<TargetFrameState, TrackerNodeData>(name, runOnBackground),
      mConfiguration(configuration) {}

void PoseSinkNode::process() {
  if (mFrameState == nullptr) return;
  TrackerNodeData record;
  if (!collectNewest(mFrameState, mFrameState->trackerData, mFrameId, record)) return;
  // The list lives on after the frame, so keeping the shared point tables would hold their memory
  // as well. Only this copy lets go of them; the record in the frame state keeps its own.
  for (auto& [target, result] : record.results) result.points.reset();
  mCollected.push_back(std::move(record));
}

void PoseSinkNode::writeCsv() { writeRecords(mOutputFileName, mCollected); }

}  // namespace ZEBSDK
