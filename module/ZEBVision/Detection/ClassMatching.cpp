// Matching of one class's templates in batches on worker tasks.

#include <algorithm>
#include <cstdint>
#include <future>
#include <iterator>
#include <mutex>
#include <vector>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {
namespace {

// What the tasks of one matchClass call share; the next batch's first
// template id is the only thing they change, under the mutex.
struct ClassMatchingWork {
  ClassMatchingWork(const LinemodDetector& detector, const LinearMemoryMap& memories,
                    const std::vector<Eigen::Vector2i>& sizes, const std::string& classId,
                    const std::vector<TemplatePyramid>& templates, float threshold, int batch)
      : detector(detector),
        memories(memories),
        sizes(sizes),
        classId(classId),
        templates(templates),
        threshold(threshold),
        batch(batch) {}

  const LinemodDetector& detector;
  const LinearMemoryMap& memories;
  const std::vector<Eigen::Vector2i>& sizes;
  const std::string& classId;
  const std::vector<TemplatePyramid>& templates;
  const float threshold;
  const int batch;
  std::mutex mutex;
  long long next = 0;

  // Batches until the ids run out.
  std::vector<Match> matchWorker() {
    std::vector<Match> result;
    const long long count = static_cast<long long>(templates.size());
    for (;;) {
      long long first;
      {
        std::lock_guard<std::mutex> lock(mutex);
        first = next;
        if (first >= count) return result;
        next = first + batch;
      }
      std::vector<Match> matches = detector.matchTemplateRange(
          memories, sizes, classId, templates, threshold, static_cast<int>(first),
          static_cast<int>(std::min(count, first + batch)));
      if (result.empty())
        result = std::move(matches);
      else
        result.insert(result.end(), std::make_move_iterator(matches.begin()),
                      std::make_move_iterator(matches.end()));
    }
  }
};

}  // namespace

std::vector<Match> LinemodDetector::matchClass(
    const LinearMemoryMap& memories, const std::vector<Eigen::Vector2i>& sizes, float threshold,
    const std::string& classId, const std::vector<TemplatePyramid>& templates) const {
  ZEB_PROFILE_BLOCK("matchClass");
  ZEB_PROFILE_VALUE("number of templates", static_cast<std::uint64_t>(templates.size()));
  // A batch below 1 would never advance the next id.
  ClassMatchingWork work{*this,
                         memories,
                         sizes,
                         classId,
                         templates,
                         threshold,
                         std::max(parameter.multithread_num_batch, 1)};
  std::vector<std::future<std::vector<Match>>> tasks;
  // Futures of std::launch::async wait for their threads when destroyed, so
  // an exception leaves this call only after every task has ended.
  for (int t = 1; t < parameter.multithread_num_thread; ++t)
    tasks.push_back(std::async(std::launch::async, [&work] { return work.matchWorker(); }));
  std::vector<Match> result = work.matchWorker();
  for (std::future<std::vector<Match>>& task : tasks) {
    std::vector<Match> matches = task.get();
    result.insert(result.end(), std::make_move_iterator(matches.begin()),
                  std::make_move_iterator(matches.end()));
  }
  // Equal keys come from one template, hence one batch, already ordered by
  // position: the order does not depend on which thread took which batch.
  std::stable_sort(result.begin(), result.end(), [](const Match& a, const Match& b) {
    return a.similarity != b.similarity ? a.similarity > b.similarity
                                        : a.template_id > b.template_id;
  });
  return result;
}

}  // namespace ZEBVision::Linemod
