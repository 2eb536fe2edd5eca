#pragma once
// Target information of the loaded targets as public records, and writing
// the exclusion flags back.
//
// collectTargetInformation: one record per registered target (the target
// manager's entries): name, kind, bounding box, and `excluded` when the name
// is on the manager's exclusion list.
// applyTargetInformation: for every record whose target is loaded under the
// record's kind (1 to 4; other kinds are skipped), puts the name on the
// exclusion list when `excluded` is set (once) and takes it off otherwise.
// Nothing else changes; always true. No lock: caller's thread only.

#include <string>
#include <unordered_map>

#include "ZEBAPI/Public/Records.h"

namespace ZEBSDK {
class TargetManager;
}  // namespace ZEBSDK

namespace ZEBAPI {

using TargetInformationMap = std::unordered_map<std::string, QUORVIX::TargetInformation>;

TargetInformationMap collectTargetInformation(const ZEBSDK::TargetManager& manager);
bool applyTargetInformation(ZEBSDK::TargetManager& manager, const TargetInformationMap& information);

}  // namespace ZEBAPI
