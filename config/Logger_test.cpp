/*
 * Checks the exact stdout text, the spdlog registration and the per-thread identity of the
 * loggers. Every test but the last hands a body to onFreshThread, which runs it on a thread whose
 * id has no logger yet and returns the captured output, so loggers left by earlier tests cannot
 * decide the result. The last test starts its own threads together and compares their loggers
 * after joining.
 */
#include "config/Logger.h"

#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace {

// Rebuilds the name threadLogger registers with spdlog: the logger name followed directly by the
// streamed thread id. If the two drift apart, onFreshThread takes used ids for fresh ones.
std::string registeredName(const std::string& name, std::thread::id id) {
  std::ostringstream out;
  out << name << id;
  return out.str();
}

// Runs `body` on a thread that has no logger yet and returns what it wrote to
// standard output. Thread ids are reused once a thread ends, and a reused id
// finds the old thread's logger, so threads with a used id are kept waiting
// until one with an unused id turns up.
std::string onFreshThread(const std::function<void()>& body) {
  struct Waiting {
    std::promise<bool> go;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Waiting>> parked;
  std::string out;
  for (;;) {
    auto waiting = std::make_unique<Waiting>();
    // The thread blocks on the future until told whether to run the body, so its id can be looked
    // up while the thread is alive and the id cannot be reused.
    waiting->thread = std::thread([&body, run = waiting->go.get_future()]() mutable {
      if (run.get()) body();
    });
    const std::thread::id id = waiting->thread.get_id();
    // The bodies make loggers under these two names only; a test that makes one under another name
    // needs it added here.
    if (spdlog::get(registeredName("ZEBVision", id)) != nullptr ||
        spdlog::get(registeredName("First", id)) != nullptr) {
      parked.push_back(std::move(waiting));
      continue;
    }
    ::testing::internal::CaptureStdout();
    waiting->go.set_value(true);
    waiting->thread.join();
    out = ::testing::internal::GetCapturedStdout();
    break;
  }
  for (auto& waiting : parked) {
    // false lets a parked thread end without running the body; destroying a std::thread that is
    // still joinable would terminate the process.
    waiting->go.set_value(false);
    waiting->thread.join();
  }
  return out;
}

TEST(Logger, LineFormatPerLevel) {
  struct Case {
    int level;
    std::string written;
  };
  // Levels 1 and 2 are valid but lie below info, spdlog's default threshold, so nothing is written
  // for them.
  const std::vector<Case> cases = {
      {1, ""},
      {2, ""},
      {3, "[info][ZEBVision][T {x}]\n"},
      {4, "[warning][ZEBVision][T {x}]\n"},
      {5, "[error][ZEBVision][T {x}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(onFreshThread([&] { ZEBVision::log(c.level, "T {}", "{x}"); }), c.written);
    EXPECT_EQ(onFreshThread([&] { ZEBVision::logMessage(c.level, "T {x}"); }), c.written);
  }
}

TEST(Logger, LevelsOutsideTheScaleMakeNoLogger) {
  for (int level : {0, 6, -1}) {
    SCOPED_TRACE(level);
    bool made = true;
    const std::string out = onFreshThread([&] {
      ZEBVision::log(level, "x {}", 1);
      ZEBVision::logMessage(level, "x");
      made = spdlog::get(registeredName("ZEBVision", std::this_thread::get_id())) != nullptr;
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(made);
  }
  // Trace is not written but still makes the thread's logger.
  bool made = false;
  EXPECT_EQ(onFreshThread([&] {
              ZEBVision::logMessage(1, "quiet");
              made =
                  spdlog::get(registeredName("ZEBVision", std::this_thread::get_id())) != nullptr;
            }),
            "");
  EXPECT_TRUE(made);
}

TEST(Logger, ArgumentsFormatLikeFmt) {
  const std::string out = onFreshThread([] {
    ZEBVision::log(4, "File {} missing", std::filesystem::path("/tmp/a b/c.json"));
    // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to the even
    // digit, giving 0.12.
    ZEBVision::log(3, "{} {:.2f} {}", 7, 0.125, std::string("s"));
    ZEBVision::log(3, "v {}", Eigen::Vector2d(1.5, 2));
    ZEBVision::logMessage(3, "{}");
  });
  EXPECT_EQ(out,
            "[warning][ZEBVision][File /tmp/a b/c.json missing]\n"
            "[info][ZEBVision][7 0.12 s]\n"
            "[info][ZEBVision][v 1.5\n  2]\n"
            "[info][ZEBVision][{}]\n");
}

TEST(Logger, BadRuntimeFormatDoesNotEscape) {
  const std::string out = onFreshThread([] {
    // fmt::runtime moves the format check to run time, where the second placeholder finds no
    // argument. The failed line does not reach stdout, and the logger stays usable.
    EXPECT_NO_THROW(ZEBVision::threadLogger("ZEBVision")->info(fmt::runtime("{} {}"), 1));
    ZEBVision::logMessage(3, "after");
  });
  EXPECT_EQ(out, "[info][ZEBVision][after]\n");
}

TEST(Logger, FirstNameStaysWithTheThread) {
  std::shared_ptr<spdlog::logger> first;
  std::shared_ptr<spdlog::logger> second;
  const std::string out = onFreshThread([&] {
    first = ZEBVision::threadLogger("First");
    second = ZEBVision::threadLogger("Second");
    second->info("m");
    // logMessage asks for the name ZEBVision, but this thread already has its map entry, so the
    // line still carries First.
    ZEBVision::logMessage(3, "n");
  });
  EXPECT_EQ(first, second);
  EXPECT_EQ(out, "[info][First][m]\n[info][First][n]\n");
}

TEST(Logger, ThreadsStartingTogetherGetTheirOwnLoggers) {
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::shared_ptr<spdlog::logger>> loggers(kThreads);
  std::vector<std::shared_ptr<spdlog::logger>> registered(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch opens when all four threads have arrived, so their first calls compete for the
      // shared map. It also means all four are alive at once, so their ids differ.
      start.arrive_and_wait();
      loggers[i] = ZEBVision::threadLogger("ZEBVision");
      // Registered in spdlog under a name that carries the thread id.
      std::ostringstream id;
      id << std::this_thread::get_id();
      EXPECT_TRUE(loggers[i]->name().ends_with(id.str()));
      registered[i] = spdlog::get(loggers[i]->name());
      EXPECT_EQ(ZEBVision::threadLogger("ZEBVision"), loggers[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(loggers[i], nullptr);
    EXPECT_EQ(registered[i], loggers[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(loggers[i], loggers[j]);
  }
}

}  // namespace
