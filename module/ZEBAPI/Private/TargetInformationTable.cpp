/*
 * Copies the target manager's entries into public records, and turns the records' exclusion flags
 * back into names on the manager's list of deactivated targets. Both directions hold
 * deactivatedMutex from before the first look at the list to the return, so the list cannot change
 * under them while others take the same lock. A changed box or name in a record has no way back;
 * the flag alone is applied.
 */
#include "ZEBAPI/Private/TargetInformationTable.h"

#include <algorithm>
#include <mutex>

#include "targets/TargetManager.h"

namespace ZEBAPI {
namespace {

bool isLoadedAs(const ZEBSDK::TargetManager& m, const std::string& name, std::int32_t kind) {
  switch (kind) {
    case ZEBSDK::TARGET_TYPE_IMAGE: return m.imageTargets.count(name) != 0;
    case ZEBSDK::TARGET_TYPE_QRCODE: return m.qrCodeTargets.count(name) != 0;
    case ZEBSDK::TARGET_TYPE_CAD: return m.cadTargets.count(name) != 0;
    case ZEBSDK::TARGET_TYPE_MAP: return m.mapTargets.count(name) != 0;
    default: return false;
  }
}

}  // namespace

TargetInformationMap collectTargetInformation(const ZEBSDK::TargetManager& manager) {
  TargetInformationMap out;
  std::lock_guard<std::mutex> lock(manager.deactivatedMutex);
  const auto& excluded = manager.deactivatedTargetNames;
  for (const auto& [name, entry] : manager.targetEntries) {
    QUORVIX::TargetInformation info;
    info.name = name;
    info.targetType = entry.type;
    for (int i = 0; i < 3; ++i) {
      info.boxMin[i] = entry.boxMin[i];
      info.boxMax[i] = entry.boxMax[i];
    }
    info.excluded = std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    out.emplace(name, info);
  }
  return out;
}

bool applyTargetInformation(ZEBSDK::TargetManager& manager, const TargetInformationMap& information) {
  std::lock_guard<std::mutex> lock(manager.deactivatedMutex);
  auto& excluded = manager.deactivatedTargetNames;
  for (const auto& [name, info] : information) {
    // The kind picks which map is searched, so a name loaded as a different kind counts as not
    // loaded and its exclusion stays as it was.
    if (!isLoadedAs(manager, name, info.targetType)) continue;
    const auto it = std::find(excluded.begin(), excluded.end(), name);
    if (info.excluded && it == excluded.end()) excluded.push_back(name);
    if (!info.excluded && it != excluded.end()) excluded.erase(it);
  }
  return true;
}

}  // namespace ZEBAPI
