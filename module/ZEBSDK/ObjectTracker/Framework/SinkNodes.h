#pragma once
// Optional foreground nodes that log the detector's and the tracker's output
// once per new frame id and write it as CSV when the framework goes.
//
// process() copies the newest record of its source map (not necessarily the
// current frame's; an empty record when there is none) whenever the current
// frame id changed since its last collection. The pose sink drops the
// per-point records of its copies. writeCsv() writes the header
// "mID,target,tx,ty,tz,qw,qx,qy,qz,Inliers,RMSE,Status" and one line per
// collected record and target (name order), floats with 9 decimals; an
// output file that cannot be opened is skipped silently, its folder is not
// created.

#include <filesystem>
#include <string>

#include "ZEBSDK/Graph/SinkNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class DetectorSinkNode : public SinkNode<TargetFrameState, DetectorNodeData> {
 public:
  DetectorSinkNode(const std::string& name, bool runOnBackground,
                   FrameworkConfiguration* configuration);
  void process() override;
  void writeCsv() override;

  void setOutputPath(const std::filesystem::path& path) { mOutputPath = path; }
  const std::filesystem::path& outputPath() const { return mOutputPath; }

 private:
  std::filesystem::path mOutputPath;
  TaggedId mFrameId = TaggedId::none();
  FrameworkConfiguration* mConfiguration = nullptr;
};

class PoseSinkNode : public SinkNode<TargetFrameState, TrackerNodeData> {
 public:
  PoseSinkNode(const std::string& name, bool runOnBackground,
               FrameworkConfiguration* configuration);
  void process() override;
  void writeCsv() override;

  void setOutputFileName(const std::string& fileName) { mOutputFileName = fileName; }
  const std::string& outputFileName() const { return mOutputFileName; }

 private:
  std::string mOutputFileName;
  TaggedId mFrameId = TaggedId::none();
  FrameworkConfiguration* mConfiguration = nullptr;
};

}  // namespace ZEBSDK
