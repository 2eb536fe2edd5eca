#pragma once
// The framework's per-target result as a public record.
//
// The public camera frame is the tracker's with y and z reversed
// (F = diag(1, -1, -1)): translation F t; rotation F R F for image, QR-code
// and map targets, F R for CAD targets, whose model axes stay as they are.
// R is the matrix of the result's quaternion as stored (not renormalised).
// Status becomes 1 for any non-zero status.

#include <string>

#include "ZEBAPI/Public/Records.h"

namespace ZEBSDK {
struct TargetResult;
}  // namespace ZEBSDK

namespace ZEBAPI {

QUORVIX::ObjectTrackResult toPublicResult(const std::string& name, const ZEBSDK::TargetResult& result);

}  // namespace ZEBAPI
