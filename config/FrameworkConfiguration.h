/*
 * Declares the typed members behind the settings table, each holding a current value, a default
 * and a help text. ParameterTable reaches the same members through pointers, kept in declaration
 * order and in a registry by key, so a value loaded from JSON by key is seen by code that reads
 * the member directly. Adding, removing or moving a parameter also touches the golden rows and the
 * counts 86 and 85 that the tests check.
 */
#pragma once
// Every setting of the tracking framework as one parameter table: 86 declared
// parameters (85 names: "Detect.QRCode.PhysicalLength" is declared twice, and
// only the second declaration is reached through the registry).
//
// Member names are the key without dots, first letter lower-cased; readers use
// e.g. `config.configTargetPath.current`. Like every table it can be neither
// copied nor moved; resetFrom takes the values of another instance. No locks.

#include "config/ParameterTable.h"

// The table's pointers refer into this object, so it has to outlive a ParameterEntry taken from
// it.
class FrameworkConfiguration : public ParameterTable {
 public:
  FrameworkConfiguration();
  ~FrameworkConfiguration() override = default;

  // Current, default and help values of every member taken from `other`; the
  // registry keeps pointing at this instance's members.
  void resetFrom(const FrameworkConfiguration& other);

  StringParameter configTargetPath;
  StringArrayParameter configTargetNames;
  StringParameter calibrationPath;
  StringParameter configSequencePlayMode;
  StringParameter configSequenceImagePath;
  StringParameter configSequenceImageResolution;
  BoolParameter configSequenceLoopEnabled;
  StringParameter configDebugOutputPath;
  BoolParameter configDebugEnabled;
  IntParameter configCameraConstantTimeOffsetInMS;
  // Only the first letter of the key is lowered, hence `uSB` for a key that starts with USB.
  BoolParameter uSBCameraSettingAuto;
  // The default is -7, so a negative value is a normal setting and cannot serve as a mark for
  // unset.
  IntParameter uSBCameraExposure;
  IntParameter uSBCameraFocus;
  IntParameter uSBCameraGain;
  BoolParameter recorderEnabled;
  BoolParameter recorderStartFromBegin;
  BoolParameter recorderThreadedMode;
  BoolParameter recorderSaveGrayImage;
  BoolParameter recorderSaveCSV;
  StringParameter recorderOutputFolderPath;
  FloatParameter recorderFixedFrameRate;
  BoolParameter detectThreadedMode;
  BoolParameter detectImageTargetEnabled;
  BoolParameter detectSinkNodeEnabled;
  BoolParameter detectQRCodeEnabled;
  BoolParameter detectCADTargetEnabled;
  BoolParameter trackerImageTargetEnabled;
  BoolParameter trackerQRCodeTargetEnabled;
  IntParameter detectImageTargetDescriptorMinDist;
  IntParameter detectImageTargetFASTThreshold;
  IntParameter detectImageTargetMinInlierForGoodDetect;
  BoolParameter detectImageTargetGuidedMatchingEnabled;
  IntParameter detectImageTargetFASTExpectedRawCorners;
  IntParameter detectImageTargetMinDistanceBetweenCorners;
  IntArrayParameter detectImageTargetFASTGridBinSize;
  BoolParameter detectImageTargetWriteImageEnabled;
  IntArrayParameter detectQRCodeBinaryThresholdVal;
  FloatParameter detectQRCodeRectThetaThresh;
  // First holder of the repeated key, with default 1.0. Loading JSON leaves it alone, because the
  // key leads to detectQRCodePhysicalLengthSecond; it changes through direct access or resetFrom.
  FloatParameter detectQRCodePhysicalLength;
  StringParameter detectQRCodeTempString;
  // The holder that the registry finds for "Detect.QRCode.PhysicalLength", with default 0.053. Its
  // name carries an extra `Second` because both declarations share one key, so the naming rule
  // does not lead to it.
  FloatParameter detectQRCodePhysicalLengthSecond;
  IntParameter detectQRCodeScanLineStrideInterval;
  IntParameter detectQRCodeMinContourVertexDist;
  IntParameter detectQRCodeMinApproxContourDist;
  IntParameter detectQRCodeMinNumContourPoint;
  IntParameter detectQRCodeMinRectDiagonalLength;
  IntParameter detectQRCodeNumSlopeChangeThreshold;
  // The default is 0.61f widened to double, 0.6100000143051147, so it is not equal to the double
  // 0.61.
  FloatParameter detectQRCodeLineSlopeThresholdRad;
  FloatParameter detectImageTargetHomographyErrThreshold;
  IntParameter detectImageTargetHomographyMinIter;
  IntParameter detectImageTargetHomographyMethod;
  BoolParameter detectImageTargetHomographyNormalizationEnabled;
  FloatParameter trackerImageTargetPyramidDownScale;
  IntParameter trackerImageTargetPyramidLevel;
  IntArrayParameter trackerImageTargetNCCSearchRange;
  IntArrayParameter trackerImageTargetMaxPointsToTrack;
  FloatParameter trackerImageTargetNCCMinThreshold;
  IntArrayParameter trackerImageTargetMinInliersForGoodTrack;
  FloatParameter trackerImageTargetMaxRMSEInPixel;
  BoolParameter trackerImageTargetUseLensDistortionLookup;
  BoolParameter trackerSinkNodeEnabled;
  BoolParameter trackerCADTargetEnabled;
  // The default holds seven numbers. The prefix is `detector` here but `detect` in
  // detectCADTargetEnabled, and by the naming rule the keys differ in the same way.
  FloatArrayParameter detectorCADTargetDefaultPose;
  FloatArrayParameter detectorCADTargetSampleCubeSize;
  BoolParameter detectorCADTargetDetectOnlyCenter;
  BoolParameter detectRelocatorEnabled;
  BoolParameter detectRelocatorLogStats;
  BoolParameter detectRelocatorVisualize;
  BoolParameter trackerPoseSmootherEnabled;
  StringParameter trackerPoseSmootherMethod;
  IntParameter trackerPoseSmootherWindowSizeMA;
  FloatParameter trackerPoseSmootherCoeffEMA;
  IntParameter trackerPoseSmootherDiffWindowSizeAEMA;
  FloatArrayParameter trackerPoseSmootherRotCriteria;
  FloatArrayParameter trackerPoseSmootherRotCoeffs;
  FloatArrayParameter trackerPoseSmootherTransCriteria;
  FloatArrayParameter trackerPoseSmootherTransCoeffs;
  BoolParameter trackerImageTargetMotionPredictionEnabled;
  BoolParameter configObjectTargetStatic;
  BoolParameter configExtendedTrackerEnabled;
  StringParameter configExtendedTrackerConfigFile;
  BoolParameter configMapTargetRecorderEnabled;
  StringParameter configMapTargetRecorderTargetName;
  StringParameter configMapTargetRecorderOutputPath;
  IntParameter configMapTargetRecorderBenchmarkRecordingStopTrigger;
  BoolParameter configMapTargetTrackerEnabled;
};
