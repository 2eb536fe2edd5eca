#pragma once
// The gradient-orientation template detector: its option set, the trainer
// that holds the trained templates, and the 256-byte response table; and the
// per-image preparation of matching, the linear memories.
//
// Response table: byte o * 32 + h * 16 + v is the response of label o to a
// spread-orientation byte whose nibble h (0: labels 0..3, 1: labels 4..7)
// equals v: responses[3 - d] for the circular distance d (0..3) of the
// nearest label in the nibble, 0 for d = 4 or an empty nibble.
//
// Linear memories of one (level, cell size T): the level's orientations
// OR-spread over a (2 (T >> 1) + 1) square window clipped at the border,
// turned into eight response maps (one per label) and linearised: row
// (y mod T) T + (x mod T), entry (y div T)(W div T) + (x div T) holds pixel
// (x, y); the last W mod T columns and H mod T rows belong to no memory.
//
// Matching scores a template at every position of a T-grid by adding, per
// feature, one contiguous run of its label's memory onto a 16-bit map of raw
// response sums; similarity = raw * 100 / (features * responses[3]) in
// percent. Candidates of the coarsest level are refined level by level in
// 16 x 16-cell windows. A template level with more features than 65535 div
// the largest response value is not matched, so the sums never wrap; no run
// reads outside its memory.
//
// Built once and then only read: the option set, the table and the store
// may be read by several matching tasks at once. computeLinearMemories runs
// as one task per T of a level; it stores its result under the level's
// mutex. match starts one task per further T of a level and matchClass
// multithread_num_thread - 1 worker tasks; each call joins its tasks before
// it returns and rethrows the first stored exception (allocation failures,
// failing thread starts). Bad arguments to match are logged and give no
// matches; nothing else reports errors.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Detection/Linemod/LinemodParameter.h"
#include "ZEBVision/Detection/Verification/DetectionVerifier.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision::Linemod {

// Eight linear memories, by orientation label.
using LinearMemorySet = std::array<GrayImage, 8>;
// (pyramid level, T) -> memories; one per match call.
using LinearMemoryMap = std::map<std::pair<unsigned int, int>, LinearMemorySet>;
// Raw response sums of a template over a grid of positions.
using SimilarityMap = Image<Pixel<unsigned short, 1>>;

// One template match: top-left of the template's box in level-0 pixels, the
// similarity in percent, the template's class and index in the class, and
// the size at which it was found relative to the trained view (its box
// scaled about the box's centre; 1 unless rankOnExactOrientations placed it
// at another size).
struct Match {
  Match() = default;
  Match(const Eigen::Vector2i& position, float similarity, std::string class_id,
        std::int32_t template_id)
      : position(position),
        similarity(similarity),
        class_id(std::move(class_id)),
        template_id(template_id) {}

  Eigen::Vector2i position = Eigen::Vector2i::Zero();
  float similarity = 0.0f;
  std::string class_id;
  std::int32_t template_id = 0;
  float scale = 1.0f;
};

// Where a match places its view's box (x, y, width, height): the trained
// box at the match's position, scaled by its scale about the box's centre,
// the size rounded and at least 1 x 1.
inline std::array<int, 4> placedBox(const Eigen::Vector2i& position, const Eigen::Vector2i& size,
                                    float scale) {
  const Eigen::Vector2i scaled(
      std::max(1, static_cast<int>(static_cast<float>(size.x()) * scale + 0.5f)),
      std::max(1, static_cast<int>(static_cast<float>(size.y()) * scale + 0.5f)));
  const Eigen::Vector2i corner = position + (size - scaled) / 2;
  return {corner.x(), corner.y(), scaled.x(), scaled.y()};
}

class LinemodDetector {
 public:
  // Copies the option set, makes the trainer with an empty store and builds
  // the response table.
  explicit LinemodDetector(const LinemodParameter& parameter);

  // Logs "Please check response values : r0, r1, r2, r3" as a warning when
  // one of the first three exceeds the last; builds the table regardless.
  void buildResponseTables();

  // Loads the model's template database from folder / fileName (mode 0:
  // only that, 4 when it does not load; mode 2: training when it does not)
  // or trains it there (mode 1 and any other). 0 on success, else the
  // trainer's status (5 without an edge model, which loading never needs).
  std::int32_t addModel(const ObjectModel<float>& model, const CameraIntrinsics& camera,
                        const std::shared_ptr<const EdgeModel>& edgeModel,
                        const std::filesystem::path& folder, const std::string& fileName, int mode);

  // True when the model was trained with a camera matrix within relative
  // `precision` of `camera`'s (squared Frobenius norms); a warning otherwise.
  bool checkTrainingCamera(const CameraIntrinsics& camera, const ObjectModel<float>& model,
                           float precision) const;

  // The models' templates matched in `image` (outside a non-empty mask
  // ignored), each match turned into a pose hypothesis: rotation of the
  // template, translation from the template's training box and the found
  // box. A match of a class without training camera or not among `models`
  // gives none. Grouped by class in the models' order, best first. Shows
  // the detections (and waits for a key) when display_results is on.
  std::vector<DetectionHypothesis<float>> detect(
      const GrayImage& image, const CameraIntrinsics& camera,
      const std::vector<std::shared_ptr<const ObjectModel<float>>>& models,
      const std::optional<GrayImage>& mask) const;

  // Debug view of one detection: the image with its orientations, every
  // match with its hypothesis (same index) rendered over the image with
  // its template's features, and all of them together, in debug windows;
  // blocks until a key is pressed in one of them (or none is left), then
  // closes them. A match without hypothesis, model or template is skipped.
  void drawDetections(const GrayImage& image, const CameraIntrinsics& camera,
                      const std::vector<std::shared_ptr<const ObjectModel<float>>>& models,
                      const std::vector<Match>& matches, const std::vector<GrayImage>& levelImages,
                      const std::vector<DetectionHypothesis<float>>& hypotheses) const;

  // The memories of one level and T, stored (replacing an earlier entry)
  // under (level, T) in `memories` while `levelMutex` is held. The buffers of
  // an earlier entry that no other image shares are reused.
  void computeLinearMemories(int T, unsigned int level, const GrayImage& quantized,
                             std::mutex& levelMutex, LinearMemoryMap& memories) const;

  // Per label o, max(table[o * 32 + low nibble], table[o * 32 + 16 + high
  // nibble]) of every byte; the maps are compact images of its shape.
  std::array<GrayImage, 8> buildResponseMaps(const GrayImage& spread) const;

  // T * T rows of (W div T)(H div T) entries; an empty image for T < 1.
  GrayImage linearizeResponseMap(const GrayImage& responseMap, int T) const;

  // Matches of the classes `classIds` (every class of the store when empty,
  // an unknown id skipped) in `image`, at most max_num_hypotheses_per_class
  // per class (0: all, by spread similarity), each class's best first (with
  // a cap: as rankOnExactOrientations re-scores them); with `quantizedImages` the
  // masked orientation image of every level as the second member. Refused
  // with a logged message and no matches: a mask of another size than the
  // image, a level without cell sizes or with one below 1. Instantiated for
  // GrayImage.
  template <typename ImageType>
  std::pair<std::vector<Match>, std::vector<GrayImage>> match(
      const ImageType& image, float threshold, const std::vector<std::string>& classIds,
      bool quantizedImages, const std::optional<std::type_identity_t<ImageType>>& mask) const;

  // All matches of one class above `threshold`, by similarity descending,
  // then template id descending, then x, then y. The templates are matched
  // in batches of multithread_num_batch (at least 1) by the calling thread
  // and multithread_num_thread - 1 tasks.
  std::vector<Match> matchClass(const LinearMemoryMap& memories,
                                const std::vector<Eigen::Vector2i>& sizes, float threshold,
                                const std::string& classId,
                                const std::vector<TemplatePyramid>& templates) const;

  // Matches of the templates [first, min(last, count)), by template id, then
  // x, then y, one per position. A template whose pyramid has not one entry
  // per level of `sizes` is skipped with a warning.
  std::vector<Match> matchTemplateRange(const LinearMemoryMap& memories,
                                        const std::vector<Eigen::Vector2i>& sizes,
                                        const std::string& classId,
                                        const std::vector<TemplatePyramid>& templates,
                                        float threshold, int first, int last) const;

  // Moves one template's candidates from `coarsestLevel` down to level 0,
  // each to the best cell of a 16 x 16-cell window around twice its
  // position, and erases those that end below `threshold`.
  void refineCandidates(const LinearMemoryMap& memories, const std::vector<Eigen::Vector2i>& sizes,
                        int coarsestLevel, const TemplatePyramid& pyramid,
                        std::vector<Match>& candidates, float sizeMeasure, float threshold) const;

  // (W div T) x (H div T) cells; cell (c, r) holds the raw sum of the
  // template with its box's top-left at (c T, r T), for the positions where
  // the box lies inside the level, 0 elsewhere.
  SimilarityMap computeSimilarity(const LinearMemorySet& memories, const Template& templ,
                                  const Eigen::Vector2i& size, int T) const;

  // 16 x 16 cells; cell (c, r) holds the template placed at
  // ((cx div T - 8 + c) T, (cy div T - 8 + r) T). A feature that lands
  // outside the level there adds nothing; runs are clipped to the memory.
  SimilarityMap computeLocalSimilarity(const LinearMemorySet& memories, const Template& templ,
                                       const Eigen::Vector2i& size, int T,
                                       const std::pair<int, int>& centre) const;

  LinemodParameter parameter;
  std::unique_ptr<LinemodTrainer> trainer;
  std::array<unsigned char, 256> responseTable{};

 private:
  // The memories of the last match call, whose buffers the next one writes
  // over instead of allocating and faulting in some 12 MB per 640 x 480
  // frame. Only buffers: every byte is computed afresh each call.
  mutable std::mutex mSpareMemoriesMutex;
  mutable std::optional<LinearMemoryMap> mSpareMemories;
};

// The matches of one class re-scored on the level-0 orientations
// `quantized` and cut to the best `keep` (0: no cut). On a background full
// of edges the spread responses saturate and views half a turn off score as
// high as the right one; the exact orientations tell them apart. Every
// match gets the share of its level-0 template's features whose own label
// lies within 2 px at its position; the best max(10 keep, 500) of these
// (all for keep 0) are placed again within 4 px of it and at sizes from
// 0.77 to 1.27 of the trained one (features scaled about the box's centre),
// at the first place (trained size and offset 0 first) with the most
// features whose label lies within 1 px, where another size counts 4 % of
// the features fewer than it meets; that count's share in percent becomes
// their similarity (their position and scale move there). A background
// dense in edges meets a feature's label by chance as often as the label
// covers the match's box (in cells of 4 px): a match that does not agree
// at least 0.4 of the way from that chance to all features is dropped. The
// result: the others, best first, earlier matches first on a tie, at most
// `keep`. Matches of a template id without a pyramid are dropped. The
// placing runs on `threads` tasks (the caller's thread one of them),
// joined before it returns.
std::vector<Match> rankOnExactOrientations(std::vector<Match> matches,
                                           const std::vector<TemplatePyramid>& templates,
                                           const GrayImage& quantized, std::size_t keep,
                                           int threads = 1);

// spread(x, y) = OR of quantized over the window of half-size T >> 1 around
// (x, y), clipped at the border; a new compact image of quantized's size.
GrayImage spreadOrientations(const GrayImage& quantized, int T);

}  // namespace ZEBVision::Linemod
