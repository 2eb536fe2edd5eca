// A user's program that keeps its facade in a namespace-scope owner, made in
// main and never reset: the owner is destroyed at exit, after every static
// the library made during main. Run by the test ZEBAPI.GlobalOwnerExitsCleanly
// (under the sanitizers of the build); any report or a crash fails it.
// Argument: the start of a folder name the program may fill and remove.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "QUORVIX.h"

namespace {

std::unique_ptr<QUORVIX::TrackingFramework> gFacade;
int gLogLines = 0;  // trivially destroyed: the callback may run at any point of the exit

void countLine(const std::string&, QUORVIX::LOG::LogLevel) { ++gLogLines; }

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) return 2;
  // One folder per run, so that two runs never share it.
  const fs::path root = std::string(argv[1]) + "_" + std::to_string(getpid());
  fs::remove_all(root);
  fs::create_directories(root / "MORVA_poster");
  for (const char* f : {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                        "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"})
    std::ofstream(root / "MORVA_poster" / f) << "x";

  QUORVIX::LOG::registerLogCallbackFunction(&countLine);
  gFacade = std::make_unique<QUORVIX::TrackingFramework>();
  // Past the settings check a framework is made and kept (its targets do not
  // load), so the exit has a framework, a logger and a state to tear down.
  if (!gFacade->setTargetDataPath(root.string()) || !gFacade->setTargetNames({"poster"}) ||
      gFacade->initialize())
    return 3;
  fs::remove_all(root);
  if (gLogLines == 0) return 4;
  std::puts("exiting with the facade alive");
  return 0;
}
