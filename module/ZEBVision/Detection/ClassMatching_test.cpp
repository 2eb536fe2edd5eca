#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "ZEBVision/Detection/LinemodDetector.h"

// Allocation failures on demand, for the exceptions of matching tasks.
// Mode 1: every allocation of a thread other than the test's fails. Mode 2:
// the test's thread fails when it copies the class id into its first match.
// So that the thread meant to fail does get a template with matches, the
// others wait in their own class id copies until it has failed. A class id
// copy is told apart by its size (kClassIdBytes, odd, so no vector of
// matches has it): it comes only from making a match, after the thread's
// logger is made, so no waiting thread holds the logger registry's lock.
namespace {
constexpr std::size_t kClassIdBytes = 4099;
std::atomic<int> gFailAllocations{0};
std::atomic<bool> gWaitForFailure{false};
std::thread::id gTestThread;
std::mutex gFailureMutex;
std::condition_variable gFailureSignal;
bool gFailed = false;  // under gFailureMutex

void markFailed() {
  {
    std::lock_guard<std::mutex> lock(gFailureMutex);
    gFailed = true;
  }
  gFailureSignal.notify_all();
}

void waitForFailure() {
  std::unique_lock<std::mutex> lock(gFailureMutex);
  // The failure always comes; the limit only ends a run that hangs.
  if (!gFailureSignal.wait_for(lock, std::chrono::minutes(2), [] { return gFailed; })) {
    std::fputs("ClassMatching: no thread failed in 2 minutes\n", stderr);
    std::abort();
  }
}
}  // namespace

void* operator new(std::size_t size) {
  if (const int mode = gFailAllocations.load(std::memory_order_relaxed)) {
    const bool testThread = std::this_thread::get_id() == gTestThread;
    const bool failing = (mode == 1) != testThread;
    const bool classId = size == kClassIdBytes;
    if (failing && (mode == 1 || classId)) {
      markFailed();
      throw std::bad_alloc();
    }
    if (!failing && classId && gWaitForFailure) waitForFailure();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ZEBVision::Linemod {
namespace {

// Memories of random orientations on two levels, and `count` templates of
// 3 to 30 features, so that many matches share a similarity.
struct ClassFixture {
  explicit ClassFixture(int count, int W = 160, int H = 120) {
    p.pyramidLevels = {{4, 8}, {4}};
    p.max_num_hypotheses_per_class = 5;
    detector = std::make_unique<LinemodDetector>(p);
    std::mt19937 rng(17);
    sizes = {{W, H}, {W / 2, H / 2}};
    for (unsigned level = 0; level < 2; ++level) {
      GrayImage q(ImageSize{sizes[level].x(), sizes[level].y()});
      for (int i = 0; i < q.width() * q.height(); ++i)
        q.bytes()[i] = static_cast<unsigned char>(rng() % 24 == 0 ? 1 << (rng() % 8) : 0);
      std::mutex mutex;
      for (int T : p.pyramidLevels[level])
        detector->computeLinearMemories(T, level, q, mutex, memories);
    }
    for (int t = 0; t < count; ++t) {
      const int n = 3 + static_cast<int>(rng() % 28);
      TemplatePyramid pyramid(2);
      for (int level = 0; level < 2; ++level) {
        const int side = level == 0 ? 24 : 12;
        pyramid[level].boxSize = {side, side};
        for (int i = 0; i < n; ++i)
          pyramid[level].features.push_back({static_cast<int>(rng() % side),
                                             static_cast<int>(rng() % side),
                                             static_cast<std::uint8_t>(rng() % 8)});
      }
      templates.push_back(pyramid);
    }
  }
  std::vector<Match> run(int threads, int batch, float threshold = 60.0f) {
    detector->parameter.multithread_num_thread = threads;
    detector->parameter.multithread_num_batch = batch;
    return detector->matchClass(memories, sizes, threshold, classId, templates);
  }
  LinemodParameter p;
  std::unique_ptr<LinemodDetector> detector;
  std::vector<Eigen::Vector2i> sizes;
  LinearMemoryMap memories;
  std::vector<TemplatePyramid> templates;
  std::string classId = "cls";
};

bool sameMatches(const std::vector<Match>& a, const std::vector<Match>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].position != b[i].position || a[i].similarity != b[i].similarity ||
        a[i].template_id != b[i].template_id || a[i].class_id != b[i].class_id)
      return false;
  return true;
}

// Every thread count and batch size gives the matches of one range over all
// templates, in one order: similarity, then template id descending, then
// x and y ascending. Batch sizes below 1 count as 1; thread counts below 2
// start no task; surplus workers find nothing left. No cut to
// max_num_hypotheses_per_class here.
TEST(ClassMatching, BatchesAndThreadsGiveOneOrder) {
  ClassFixture f(250);
  const std::vector<Match> reference = f.run(1, 100);
  ASSERT_GT(reference.size(), 50u);
  std::size_t ties = 0;
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const Match &a = reference[i - 1], &b = reference[i];
    ASSERT_GE(a.similarity, b.similarity);
    if (a.similarity != b.similarity) continue;
    ++ties;
    ASSERT_GE(a.template_id, b.template_id);
    if (a.template_id == b.template_id) {
      ASSERT_TRUE(a.position.x() < b.position.x() ||
                  (a.position.x() == b.position.x() && a.position.y() < b.position.y()));
    }
  }
  EXPECT_GT(ties, 10u) << reference.size();
  std::vector<Match> all =
      f.detector->matchTemplateRange(f.memories, f.sizes, "cls", f.templates, 60.0f, 0, 250);
  EXPECT_EQ(all.size(), reference.size());
  struct Run {
    int threads, batch;
  };
  for (const Run& r : {Run{4, 100}, Run{4, 1}, Run{3, 7}, Run{8, 300}, Run{0, 100}, Run{-2, 100},
                       Run{4, 0}, Run{2, -5}})
    EXPECT_TRUE(sameMatches(f.run(r.threads, r.batch), reference)) << r.threads << " " << r.batch;
  ClassFixture none(0);
  EXPECT_TRUE(none.run(4, 100).empty());
}

// An exception in a task, or on the calling thread, leaves matchClass after
// all tasks have ended; the detector works on afterwards.
TEST(ClassMatching, TaskExceptionsReachTheCaller) {
  ClassFixture f(64);
  f.classId = std::string(kClassIdBytes - 1, 'c');
  const std::vector<Match> reference = f.run(1, 1, 60.0f);
  // Waiting tasks hold at most one template with matches each (three);
  // the test's thread needs one more.
  std::set<std::int32_t> withMatches;
  for (const Match& m : reference) withMatches.insert(m.template_id);
  ASSERT_GE(withMatches.size(), 4u);
  gTestThread = std::this_thread::get_id();
  struct Case {
    int mode, threads;
    bool throws;
  };
  for (const Case& c : {Case{1, 4, true}, Case{1, 1, false}, Case{2, 4, true}}) {
    bool thrown = false;
    std::vector<Match> matches;
    gWaitForFailure = c.threads > 1;
    {
      std::lock_guard<std::mutex> lock(gFailureMutex);
      gFailed = false;
    }
    gFailAllocations = c.mode;
    try {
      matches = f.run(c.threads, 1, 60.0f);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    gFailAllocations = 0;
    EXPECT_EQ(thrown, c.throws) << c.mode << " " << c.threads;
    if (!thrown) {
      EXPECT_TRUE(sameMatches(matches, reference));
    }
    EXPECT_TRUE(sameMatches(f.run(4, 1, 60.0f), reference));
  }
}

}  // namespace
}  // namespace ZEBVision::Linemod
