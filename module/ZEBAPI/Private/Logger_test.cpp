/*
 * Pins down what callers see of the logger: the exact text of each line, the order and limit of
 * the history, and when the callback runs. Tests log through Logger::instance() and read back
 * through the public QUORVIX::LOG functions, the logger itself, or gCaptured, which the capture
 * callback fills. Logger and gCaptured are shared by the whole process, so the fixture resets the
 * history, the callback and the captured values around each test. Several tests swap in their own
 * callback after SetUp has registered capture.
 */
#include "ZEBAPI/Private/Logger.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBAPI {
namespace {

// What the callback last received and how often it ran. The count is what shows that a callback
// was not called, since line and level keep their earlier values.
struct Captured {
  std::string line;
  QUORVIX::LOG::LogLevel level = QUORVIX::LOG::INFO;
  int calls = 0;
};
Captured gCaptured;

// Copies the line, because the reference it gets is to a local string of Logger::write that is
// gone once the log call returns.
void capture(const std::string& line, QUORVIX::LOG::LogLevel level) {
  gCaptured.line = line;
  gCaptured.level = level;
  ++gCaptured.calls;
}

// Leaves gCaptured alone, so an unchanged count proves that this callback has taken the place of
// capture.
void captureOther(const std::string&, QUORVIX::LOG::LogLevel) {}

class LoggerTest : public ::testing::Test {
 protected:
  // Starts each test with an empty history and a zero call count; the exact sizes and counts
  // expected below depend on both.
  void SetUp() override {
    Logger::instance().clearHistory();
    gCaptured = {};
    QUORVIX::LOG::registerLogCallbackFunction(&capture);
  }
  // The logger outlives every test, so a callback left registered would go on running for whatever
  // logs next in this process.
  void TearDown() override {
    QUORVIX::LOG::registerLogCallbackFunction(nullptr);
    Logger::instance().clearHistory();
  }
};

// Points at the record rather than copying it, so that the test can also compare the level the
// callback got with the record's own.
struct CatalogueCase {
  const MessageRecord* record;
  std::string line;
};

// Every record of the catalogue, logged without arguments: the "{}" marks stay.
TEST_F(LoggerTest, EveryRecordGivesItsExactLineAndLevel) {
  // Each expected line has two sources: spdlog's pattern adds the name, the level word and the
  // newline, while formatMessageRecord makes the letter with the code and the bracketed text. A
  // changed text, code or level in the catalogue therefore needs the same change here.
  const std::vector<CatalogueCase> cases = {
      {&MSG_DESTRUCTING_FRAMEWORK, "[MORVA] [info] [I30000] [Destructing tracking framework]\n"},
      {&MSG_DESTRUCTING_IMAGE_SOURCE, "[MORVA] [info] [I30001] [Destructing image source]\n"},
      {&MSG_NO_LOG_MESSAGE, "[MORVA] [info] [I10000] [No log message available yet]\n"},
      {&MSG_FRAMEWORK_NOT_INSTANTIATED,
       "[MORVA] [error] [E10001] [Framework is not instantiated]\n"},
      {&MSG_FRAMEWORK_NOT_INITIALIZED, "[MORVA] [error] [E10002] [Framework not initialized]\n"},
      {&MSG_INTERNAL_ERROR, "[MORVA] [error] [E10003] [Internal error: {}]\n"},
      {&MSG_ALREADY_INITIALIZED,
       "[MORVA] [error] [E12001] [Could not initialize tracking framework, already initialized]\n"},
      {&MSG_CONFIGURATION_NOT_LOADED,
       "[MORVA] [error] [E12002] [Could not load framework configuration. Aborting "
       "initialization]\n"},
      {&MSG_INITIALIZING, "[MORVA] [info] [I12003] [Initializing tracking framework]\n"},
      {&MSG_INITIALIZED, "[MORVA] [info] [I12004] [Tracking framework successfully initialized]\n"},
      {&MSG_INITIALIZATION_FAILED,
       "[MORVA] [error] [E12005] [Tracking framework could not be initialized - internal error]\n"},
      {&MSG_PROPERTY_AFTER_INITIALIZATION,
       "[MORVA] [error] [E12100] [Configuration Error: Can not set property after framework "
       "initialization]\n"},
      {&MSG_INVALID_TARGET_DATA_PATH,
       "[MORVA] [error] [E12101] [Configuration Error: The target data path \"{}\" is no valid "
       "directory]\n"},
      {&MSG_NO_TARGET_NAMES,
       "[MORVA] [error] [E12102] [Configuration Error: no target names defined]\n"},
      {&MSG_TARGET_NOT_FOUND,
       "[MORVA] [error] [E12103] [Configuration Error: Target \"{}\" does not exist in path "
       "\"{}\"]\n"},
      {&MSG_TOO_MANY_TARGETS,
       "[MORVA] [error] [E12104] [Configuration Error: The maximum amount of targets is limited to "
       "{}]\n"},
      {&MSG_UNSUPPORTED_RESOLUTION,
       "[MORVA] [error] [E12201] [Calibration Error: The calibration resolution {}x{} is not "
       "supported! Supported resolutions are: {}]\n"},
      {&MSG_PRINCIPAL_POINT_OUTSIDE,
       "[MORVA] [error] [E12202] [Calibration Error: The principal point {}x{} is outside of the "
       "image plane]\n"},
      {&MSG_INVALID_FOCAL_LENGTH,
       "[MORVA] [error] [E12203] [Calibration Error: The focal length {}x{} is invalid]\n"},
      {&MSG_INVALID_DISTORTION,
       "[MORVA] [error] [E12205] [Calibration Error: The distortion coefficients are invalid]\n"},
      {&MSG_CALIBRATION_NOT_SET, "[MORVA] [error] [E12204] [Could not set camera calibration]\n"},
      {&MSG_MAP_TARGET_RESOLUTION,
       "[MORVA] [error] [E12301] [Configuration Error: Map targets only supports 640 x 480 input "
       "resolution]\n"},
      {&MSG_MAP_RECORDING_ONE_IMAGE_TARGET,
       "[MORVA] [error] [E12302] [Configuration Error: Map recording requires exactly one image "
       "target]\n"},
      {&MSG_INVALID_MAP_TARGET_NAME,
       "[MORVA] [error] [E12303] [Configuration Error: Target name for new map target is invalid. "
       "Allowed characters are: 'a-z', 'A-Z', '0-9', '_'. Maximum length: 26]\n"},
      {&MSG_MAP_TARGET_FOLDER_MISSING,
       "[MORVA] [error] [E12304] [Configuration Error: Folder to save map target does not "
       "exist]\n"},
      {&MSG_TOO_MANY_MAP_TARGETS,
       "[MORVA] [error] [E12311] [Configuration Error: Maximum amount of map targets is {}]\n"},
      {&MSG_CAD_NEEDS_OPENGL,
       "[MORVA] [error] [E12401] [Configuration Error: CAD targets are tracked with OpenGL, but no "
       "OpenGL context could be made (is there a display?)]\n"},
      {&MSG_FRAMEWORK_STARTED, "[MORVA] [info] [I20000] [Tracking framework started]\n"},
      {&MSG_NO_IMAGE_SOURCE,
       "[MORVA] [error] [E21100] [No Image Source set. Please provide a RGB image as parameter or "
       "set a image source with TOOLS::activateImageSourceUSBCamera() or "
       "TOOLS::activateImageSourceFileSequence()]\n"},
      {&MSG_EMPTY_IMAGE_GIVEN,
       "[MORVA] [error] [E21200] [Cannot process given image. Received empty image]\n"},
      {&MSG_TARGET_NAME_MISMATCH,
       "[MORVA] [error] [E24000] [Mismatch: key target name {} does not match entity target name "
       "{}]\n"},
      {&MSG_NEGATIVE_TARGET_DIMENSION,
       "[MORVA] [error] [E24100] [One dimension of target {} is below zero]\n"},
      {&MSG_CAD_NOT_ENABLED, "[MORVA] [error] [E24500] [CAD Target tracking is not enabled]\n"},
      {&MSG_INVALID_CAD_MODEL, "[MORVA] [error] [E24501] [CAD model information is invalid]\n"},
      {&MSG_MAP_SAVE_NOT_RUNNING,
       "[MORVA] [error] [E25000] [Error: Could not save map target, Framework not running]\n"},
      {&MSG_MAP_SAVE_NOT_RECORDING,
       "[MORVA] [error] [E25001] [Error: Could not save any map target. Not recording]\n"},
      {&MSG_NO_LAST_IMAGE,
       "[MORVA] [error] [E26100] [Cannot provide last image. No image processed yet, or error "
       "while processing last image]\n"},
      {&MSG_FRAMEWORK_STOPPED, "[MORVA] [info] [I29000] [Tracking framework stopped]\n"},
      {&MSG_IMAGE_SOURCE_FINISHED,
       "[MORVA] [warning] [W29001] [Received empty image from image source. Tracking finished]\n"},
      {&MSG_LOADING_CALIBRATION_FILE,
       "[MORVA] [info] [I41000] [Loading calibration file from \"{}\"]\n"},
      {&MSG_CALIBRATION_FILE_MISSING,
       "[MORVA] [error] [E41001] [Cannot load camera calibration. File \"{}\" does not exist]\n"},
      {&MSG_CALIBRATION_FILE_UNREADABLE,
       "[MORVA] [error] [E41002] [Could not read calibration file \"{}\". Please check JSON "
       "format]\n"},
      {&MSG_FILE_SEQUENCE_INIT_FAILED,
       "[MORVA] [error] [E42100] [Could not initialize file sequence loader - internal error]\n"},
      {&MSG_FILE_SEQUENCE_DIRECTORY_MISSING,
       "[MORVA] [error] [E42101] [Setup of file sequence loader failed: Directory \"{}\" does not "
       "exist]\n"},
      {&MSG_FILE_SEQUENCE_INITIALIZED,
       "[MORVA] [info] [I42102] [File sequence loader successfully initialized]\n"},
      {&MSG_FILE_SEQUENCE_NOT_INITIALIZED,
       "[MORVA] [error] [E42103] [Cannot get next image. File sequence loader not initialized]\n"},
      {&MSG_FILE_SEQUENCE_END, "[MORVA] [info] [I42104] [End of file sequence reached]\n"},
      {&MSG_IMAGE_LOAD_FAILED,
       "[MORVA] [error] [E42105] [Failed to load image \"{}\". File might be corrupted]\n"},
      {&MSG_USB_CAMERA_INIT_FAILED,
       "[MORVA] [error] [E42200] [Could not initialize USB camera - internal error]\n"},
      {&MSG_USB_CAMERA_INITIALIZED,
       "[MORVA] [info] [I42202] [USB camera successfully initialized]\n"},
      {&MSG_USB_CAMERA_RETRIEVE_FAILED,
       "[MORVA] [error] [E42203] [Could not retrieve image from USB camera - internal error]\n"},
      {&MSG_USB_CAMERA_AUTO_CONTROL_REJECTED,
       "[MORVA] [error] [E42210] [Could not set USB camera auto control value. Image source "
       "already initialized.]\n"},
      {&MSG_RECORDING_STARTED, "[MORVA] [info] [I45101] [Recording started]\n"},
      {&MSG_RECORDING_STOPPED, "[MORVA] [info] [I45102] [Recording stopped]\n"},
      {&MSG_RECORDING_START_FAILED,
       "[MORVA] [error] [E45103] [Recording could not be started. Unknown error.]\n"},
      {&MSG_RECORDING_ALREADY_ACTIVE,
       "[MORVA] [error] [E45105] [Could not start recording. Recording is already active.]\n"},
      {&MSG_RECORDING_NOT_ACTIVE,
       "[MORVA] [error] [E45106] [Could not stop recording. Recording is not active.]\n"},
      {&MSG_RECORDING_ROOT_CREATED,
       "[MORVA] [warning] [W45107] [Root folder does not exist, \"{}\" will be created.]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // With no arguments the plain overload of log is chosen. It never calls fmt, which is why the
    // "{}" marks survive.
    Logger::instance().log(*c.record);
    EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), c.line);
    EXPECT_EQ(gCaptured.line, c.line);
    // The callback's level is a plain cast of the record's number, so the values of LogLevel have
    // to match the levels used in the records.
    EXPECT_EQ(static_cast<int>(gCaptured.level), c.record->level);
  }
  // One callback per record: reading the last message in the loop must not log or call back.
  EXPECT_EQ(gCaptured.calls, static_cast<int>(cases.size()));
}

// Formats through the template overload of log, which first builds the bracketed text and then
// fills its marks.
TEST_F(LoggerTest, ArgumentsFillThePlaceholders) {
  struct Case {
    std::string got;
    std::string want;
  };
  auto& log = Logger::instance();
  // Each line is read back right after its log call, since getLastMessage knows just the newest
  // one. The comparisons wait until the end.
  std::vector<Case> cases;
  // The resolution list ends in a space, which is kept: hence the gap before the last bracket in
  // the expected line.
  log.log(MSG_UNSUPPORTED_RESOLUTION, 800, 600, std::string("[640x360] "));
  cases.push_back(
      {log.getLastMessage(),
       "[MORVA] [error] [E12201] [Calibration Error: The calibration resolution 800x600 "
       "is not supported! Supported resolutions are: [640x360] ]\n"});
  // Doubles print in their shortest form: 640.0 becomes 640, while 239.5 keeps its fraction.
  log.log(MSG_PRINCIPAL_POINT_OUTSIDE, 640.0, 239.5);
  cases.push_back({log.getLastMessage(),
                   "[MORVA] [error] [E12202] [Calibration Error: The principal point 640x239.5 is "
                   "outside of the image plane]\n"});
  // The quotes around name and path come from the record's text; the path must not bring a second
  // pair of its own.
  log.log(MSG_TARGET_NOT_FOUND, std::string("box"), std::filesystem::path("/data/targets"));
  cases.push_back(
      {log.getLastMessage(),
       "[MORVA] [error] [E12103] [Configuration Error: Target \"box\" does not exist in "
       "path \"/data/targets\"]\n"});
  // Braces inside an argument are text, not further placeholders.
  log.log(MSG_NEGATIVE_TARGET_DIMENSION, std::string("a{}b{0}"));
  // fmt looks for marks in the record's text alone, and write hands spdlog the finished message as
  // a string view, so it is not formatted a second time.
  cases.push_back({log.getLastMessage(),
                   "[MORVA] [error] [E24100] [One dimension of target a{}b{0} is below zero]\n"});
  log.log(MSG_TOO_MANY_TARGETS, 100);
  cases.push_back(
      {log.getLastMessage(),
       "[MORVA] [error] [E12104] [Configuration Error: The maximum amount of targets is "
       "limited to 100]\n"});
  // Too few arguments: the text is kept as it is rather than lost.
  log.log(MSG_TARGET_NAME_MISMATCH, std::string("a"));
  // Two marks but one argument make fmt throw. log catches that and writes the unformatted text,
  // so even the argument that was given does not appear.
  cases.push_back({log.getLastMessage(),
                   "[MORVA] [error] [E24000] [Mismatch: key target name {} does not match entity "
                   "target name {}]\n"});
  // A record built in place shares its code with a catalogue record.
  log.log(MessageRecord{3, 12005, "CAD only supports one target"});
  // Level 3 yields both the word "error" and the letter E; the code plays no part in choosing
  // either.
  cases.push_back(
      {log.getLastMessage(), "[MORVA] [error] [E12005] [CAD only supports one target]\n"});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LoggerTest, HistoryKeepsTheNewestHundredLinesNewestFirst) {
  auto& log = Logger::instance();
  // Logs the numbers 0 to 100, one line more than the limit. The last push makes 101 entries, and
  // write then drops the oldest.
  for (int i = 0; i < 101; ++i) log.log(MSG_TOO_MANY_TARGETS, i);
  const std::vector<std::string> lines = QUORVIX::LOG::getAllLogMessages();
  // An ASSERT, because front, back and the index below need a filled vector.
  ASSERT_EQ(lines.size(), 100u);
  auto lineOf = [](int i) {
    return "[MORVA] [error] [E12104] [Configuration Error: The maximum amount of targets is "
           "limited to " +
           std::to_string(i) + "]\n";
  };
  // The history is stored oldest first and read backwards, so index 0 holds number 100 and index
  // 99 holds number 1.
  EXPECT_EQ(lines.front(), lineOf(100));
  EXPECT_EQ(lines[1], lineOf(99));
  EXPECT_EQ(lines.back(), lineOf(1));  // line 0 was pushed out
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), lineOf(100));
}

TEST_F(LoggerTest, EmptyHistoryReadsAsTheNoMessageText) {
  // No "[MORVA] [info]" and no newline here: the text comes straight from formatMessageRecord and
  // does not pass through spdlog.
  const std::string none = "[I10000] [No log message available yet]";
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), none);
  // An empty history gives a list of one placeholder, not an empty list, so its size alone does
  // not tell a caller whether anything was logged.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages(), std::vector<std::string>{none});
  // Reading logs nothing.
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), none);
  // The placeholder is built on each read and not stored or sent to the callback.
  EXPECT_EQ(gCaptured.calls, 0);

  Logger::instance().log(MSG_FRAMEWORK_STARTED);
  Logger::instance().clearHistory();
  // Clearing brings the placeholder back, even after real lines have been logged.
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), none);
}

// The logger has a single callback slot: registering replaces the previous function, and nullptr
// empties it.
TEST_F(LoggerTest, CallbackIsReplacedOrSwitchedOffWhileTheHistoryGoesOn) {
  auto& log = Logger::instance();
  QUORVIX::LOG::registerLogCallbackFunction(&captureOther);
  log.log(MSG_FRAMEWORK_STARTED);
  EXPECT_EQ(gCaptured.calls, 0);

  QUORVIX::LOG::registerLogCallbackFunction(&capture);
  log.log(MSG_FRAMEWORK_STOPPED);
  EXPECT_EQ(gCaptured.calls, 1);

  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
  log.log(MSG_IMAGE_SOURCE_FINISHED);
  EXPECT_EQ(gCaptured.calls, 1);
  // All three lines are kept, because write appends to the history before it looks at the
  // callback.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages().size(), 3u);
}

// The callback may read the history: the line it is given is already there.
TEST_F(LoggerTest, CallbackSeesItsLineInTheHistory) {
  // Static, so that the lambda can use it without a capture.
  static std::string seen;
  QUORVIX::LOG::registerLogCallbackFunction(
      [](const std::string&, QUORVIX::LOG::LogLevel) { seen = QUORVIX::LOG::getLastLogMessage(); });
  // The callback takes the logger's mutex again when it reads the history. This works because
  // write releases it first; std::mutex is not recursive, so calling back with it held could hang
  // here.
  Logger::instance().log(MSG_INITIALIZED);
  EXPECT_EQ(seen, "[MORVA] [info] [I12004] [Tracking framework successfully initialized]\n");
}

// A callback that logs for every line it is given would never return.
TEST_F(LoggerTest, LinesTheCallbackLogsGoToTheHistoryOnly) {
  static int calls = 0;
  QUORVIX::LOG::registerLogCallbackFunction([](const std::string&, QUORVIX::LOG::LogLevel) {
    ++calls;
    // Runs while the thread's in-callback flag is set, so write stores this line and returns
    // before calling back.
    Logger::instance().log(MSG_FRAMEWORK_STOPPED);
  });
  Logger::instance().log(MSG_INITIALIZED);
  // The second call shows that the flag is cleared once the callback returns; were it left set,
  // calls would stay at 1.
  Logger::instance().log(MSG_INITIALIZED);
  EXPECT_EQ(calls, 2);
  // Each of the two outer calls leaves two lines, its own and the one logged by the callback.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages().size(), 4u);
}

TEST_F(LoggerTest, ThrowingCallbackDoesNotUnwindIntoTheCaller) {
  // Throws an int, not a std::exception, so just a catch-all handler can stop it.
  QUORVIX::LOG::registerLogCallbackFunction(
      [](const std::string&, QUORVIX::LOG::LogLevel) { throw 1; });
  EXPECT_NO_THROW(Logger::instance().log(MSG_INITIALIZED));
  // The line was stored before the callback threw, so the failure does not cost the history its
  // entry.
  EXPECT_EQ(QUORVIX::LOG::getAllLogMessages().size(), 1u);
}

}  // namespace
}  // namespace ZEBAPI
