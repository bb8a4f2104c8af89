// Frames, collections, weaving, unweaving, target stores and the merit of
// simulated weaves against them.
#include "spectralweave/opticalweaver.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <xxhash.h>
#if defined(__x86_64__)
#include <xxh_x86dispatch.h>
#endif

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"

namespace corlith::spectralweave {

static_assert(std::endian::native == std::endian::little,
              "grid digests hash the in-memory float64 bytes as little-endian words");

namespace {

// Seeds for the maps' hashers: a random start, then splitmix64 steps.
std::uint64_t next_hash_seed() {
    static std::atomic<std::uint64_t> state{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    // fetch_add returns the state before the step, so the constant is added again to get this
    // call's own state. Relaxed order is enough, as the callers need distinct values and nothing
    // else.
    std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Shared by all stores of the process, so a uid names one frame everywhere; the target entries are
// filed under it.
std::atomic<std::uint64_t> g_frame_counter{0};

// Inserts the key with the value, or replaces the value of an equal key (the
// stored key stays). The replaced value is handed back so that the caller can
// release it after dropping its lock. Reports whether the key was new.
template <class V>
bool upsert(KeyMap<V>& map, CurveKey key, V value, V& replaced) {
    auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
    // Relies on try_emplace leaving value unmoved when the key is already there, so that it can
    // still be moved into the held entry.
    if (!inserted) replaced = std::exchange(it->second, std::move(value));
    return inserted;
}

// Shared copies of a map's keys, in its own order; the caller holds its lock.
template <class V>
std::vector<CurveKey> keys_of(const KeyMap<V>& map) {
    std::vector<CurveKey> out;
    out.reserve(map.size());
    for (const auto& item : map) out.push_back(item.first);
    return out;
}

// Orders doubles by the IEEE 754 total order (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN).
std::int64_t total_order_key(double x) {
    // The shift gives all ones for a negative number, and halving that as unsigned leaves a mask
    // that flips everything but the sign bit. So -0.0 becomes -1 and +0.0 stays 0, and larger
    // negative magnitudes sort lower.
    auto i = std::bit_cast<std::int64_t>(x);
    return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

bool operator==(const CurveKey& a, const CurveKey& b) {
    // Angles are compared by their bits, in step with the hash: +0.0 and -0.0 are different keys,
    // and a NaN equals one with the same bits. Keys that share their texts are settled by pointer
    // without reading the strings.
    return std::bit_cast<std::uint64_t>(a.angle) == std::bit_cast<std::uint64_t>(b.angle) &&
           (a.type == b.type || *a.type == *b.type) &&
           (a.polarisation == b.polarisation || *a.polarisation == *b.polarisation);
}

SeededHash::SeededHash() : seed(next_hash_seed()) {}

std::size_t CurveKeyHash::operator()(const CurveKey& k) const {
    // The angle goes into the seed of the first hash and that result seeds the second, so the two
    // texts are hashed apart: ("ab", "c") does not run together with ("a", "bc").
    std::uint64_t h = XXH3_64bits_withSeed(k.type->data(), k.type->size(),
                                           seed ^ std::bit_cast<std::uint64_t>(k.angle));
    return XXH3_64bits_withSeed(k.polarisation->data(), k.polarisation->size(), h);
}

std::size_t GridDigestHash::operator()(const GridDigest& d) const {
    // The digest is a hash already, so one multiplication that brings in the map's seed is enough.
    std::uint64_t x = d.low ^ seed;
    x = (x ^ (x >> 32)) * 0xD6E8FEB86659FD93ull;
    return x ^ d.high;
}

// Makes new text buffers on each call; copies of the returned key share them.
CurveKey curve_key_from_parts(double angle, std::string type, std::string polarisation) {
    return CurveKey{angle, std::make_shared<const std::string>(std::move(type)),
                    std::make_shared<const std::string>(std::move(polarisation))};
}

CurveKeyTexts curve_key_texts(const CurveKey& key) { return {key.angle, *key.type, *key.polarisation}; }

SharedArray share_copy(std::span<const double> values) {
    return std::make_shared<const RealBuf>(values.begin(), values.end());
}

CurveSlice slice_copy(std::span<const double> values) {
    return CurveSlice{share_copy(values), 0, values.size()};
}

// ---------------------------------------------------------------------------
// Frames

Result<FrameHandle> new_frame(std::span<const double> grid) { return new_frame(share_copy(grid)); }

// Keeps the caller's buffer instead of copying it, so the grid must not be changed afterwards: the
// ends stored here and any plans depend on its values.
Result<FrameHandle> new_frame(SharedArray grid) {
    CORLITH_ENSURE(grid != nullptr, "new_frame: no grid buffer");
    // The number is taken before the grid is checked: a refused grid uses one up.
    const std::uint64_t uid = g_frame_counter.fetch_add(1, std::memory_order_relaxed);
    const RealBuf& g = *grid;
    if (g.empty()) return Err{"SpectralDataFrame: wavelength array must be non-empty."};
    for (std::size_t i = 1; i < g.size(); ++i) {
        // Written as a negation so that a NaN next to another value is refused, along with
        // repeated and falling wavelengths such as 400, 400.
        if (!(g[i] > g[i - 1]))
            return Err{"SpectralDataFrame: wavelength array must be strictly monotonically increasing."};
    }
    auto f = std::make_shared<SpectralDataFrame>();
    f->uid = uid;
    // The ends are stored so that overlap tests and sorting need not touch the grid.
    f->wl_first = g.front();
    f->wl_last = g.back();
    f->wavelength = std::move(grid);
    return f;
}

std::vector<CurveKey> frame_keys(const SpectralDataFrame& frame) {
    std::shared_lock lock(frame.curves_lock);
    return keys_of(frame.curves);
}

// The returned slice shares the buffer, so it stays readable after the lock is gone, even if the
// curve is replaced or removed meanwhile.
std::optional<CurveSlice> frame_lookup(const SpectralDataFrame& frame, const CurveKey& key) {
    std::shared_lock lock(frame.curves_lock);
    auto it = frame.curves.find(key);
    if (it == frame.curves.end()) return std::nullopt;
    return it->second;
}

// Returns true when the key was new to the frame and false when its curve was replaced. Callers
// use this to decide whether the collection's key index needs a new link.
Result<bool> frame_set_data(SpectralDataFrame& frame, CurveKey key, CurveSlice slice,
                            std::optional<std::span<const double>> grid) {
    if (grid && !same_grid(*grid, frame.grid()))
        return Err{fmt::format("SpectralDataFrame(uid={}): wavelength grid conflict.", frame.uid)};
    // The offset is tested first so that the subtraction cannot wrap around.
    CORLITH_ENSURE(slice.buffer && slice.offset <= slice.buffer->size() &&
                       slice.length <= slice.buffer->size() - slice.offset,
                   "frame_set_data: slice window outside its buffer");
    // A frame holds one value per wavelength; weaving copies both arrays by the same count and
    // depends on this.
    if (slice.length != frame.points())
        return Err{fmt::format("SpectralDataFrame(uid={}): {} value(s) for a {}-point grid.", frame.uid,
                               slice.length, frame.points())};
    CurveSlice old;  // released after the lock
    // Locals are destroyed in reverse order, so the lock taken here is released before the
    // replaced curve is freed.
    std::unique_lock lock(frame.curves_lock);
    return upsert(frame.curves, std::move(key), std::move(slice), old);
}

// Only the frame is changed. The collection's key index keeps its link, and readers such as
// weave_frames skip a frame that no longer has the curve.
bool frame_remove(SpectralDataFrame& frame, const CurveKey& key) {
    std::unique_lock lock(frame.curves_lock);
    return frame.curves.erase(key) > 0;
}

std::size_t frame_curve_count(const SpectralDataFrame& frame) {
    std::shared_lock lock(frame.curves_lock);
    return frame.curves.size();
}

// ---------------------------------------------------------------------------
// Grid digests

GridDigest grid_digest(std::span<const double> grid) {
#if defined(__x86_64__)
    // The library's run-time dispatch picks the widest vector unit the CPU has;
    // the digest is the same XXH3-128 value either way.
    XXH128_hash_t h = XXH3_128bits_dispatch(grid.data(), grid.size_bytes());
#else
    XXH128_hash_t h = XXH3_128bits(grid.data(), grid.size_bytes());
#endif
    return {h.low64, h.high64};
}

bool same_grid(std::span<const double> a, std::span<const double> b) {
    // Compares bytes, not numbers: +0.0 and -0.0 differ, and equal NaN bits match. This agrees
    // with grid_digest, which hashes the same bytes. The empty case avoids calling memcmp on
    // pointers that may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

namespace {

// same_grid for long grids, in chunks on the pool. Confirming a cached plan
// compares the whole supplied grid with the plan's copy; one core's memory
// bandwidth bounds that, and it is most of what a cached lookup costs. The
// answer does not depend on how the work is split. Call it with no lock held.
constexpr std::size_t kCompareChunk = std::size_t{1} << 15;  // values per task (256 KiB)
constexpr std::size_t kCompareParallelChunks = 4;            // fewer: one memcmp

bool same_grid_pooled(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return false;
    // Rounded up, so the last chunk may be partial: 100000 values make 4 chunks, the last holding
    // 1696.
    const std::size_t chunks = (a.size() + kCompareChunk - 1) / kCompareChunk;
    if (chunks < kCompareParallelChunks) return same_grid(a, b);
    // Cheap rejections first: grids that differ mostly differ at an end.
    if (std::memcmp(a.data(), b.data(), sizeof(double)) != 0 ||
        std::memcmp(&a.back(), &b.back(), sizeof(double)) != 0)
        return false;
    std::atomic<bool> differ{false};
    parallel_for(chunks, kCompareParallelChunks, [&](std::size_t c) {
        // The flag only ever goes from false to true. Once a difference is found, tasks that have
        // not begun skip their chunk.
        if (differ.load(std::memory_order_relaxed)) return;
        const std::size_t lo = c * kCompareChunk;
        const std::size_t len = std::min(kCompareChunk, a.size() - lo);
        if (std::memcmp(a.data() + lo, b.data() + lo, len * sizeof(double)) != 0)
            differ.store(true, std::memory_order_relaxed);
    });
    return !differ.load(std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Collections

const char* display_unit_text(DisplayUnit u) { return u == DisplayUnit::NM ? "NM" : "RAW"; }

std::shared_ptr<OpticalCollection> new_optical_collection() { return std::make_shared<OpticalCollection>(); }

namespace {

// Appends a frame to the list. A weaving store's generation is raised after the
// frame is listed, so a plan that reads the counter before listing the frames
// is never taken for current when it missed one.
void list_frame(OpticalCollection& c, const FrameHandle& frame, std::atomic<std::uint64_t>* generation) {
    {
        std::unique_lock lock(c.frames_lock);
        c.frames.push_back(frame);
    }
    // Callers without a weaving store pass null, as they have no plans that could go out of date.
    if (generation) generation->fetch_add(1, std::memory_order_acq_rel);
}

// The caller holds grid_lock. A matching digest is confirmed against the grid itself, so a
// collision is reported as not found and never files a curve under the wrong wavelengths.
FrameHandle find_grid_frame(const OpticalCollection& c, const GridDigest& d, std::span<const double> grid) {
    auto it = c.grid_index.find(d);
    if (it != c.grid_index.end() && same_grid(it->second->grid(), grid)) return it->second;
    return nullptr;
}

}  // namespace

Result<bool> collection_set_data(OpticalCollection& c, CurveKey key, std::span<const double> values,
                                 std::span<const double> grid, std::atomic<std::uint64_t>* generation) {
    return collection_set_data(c, std::move(key), share_copy(values), share_copy(grid), generation);
}

// Files the curve in the frame with this exact grid and makes that frame on first use. The result
// tells whether a frame was added, not whether the key was new.
Result<bool> collection_set_data(OpticalCollection& c, CurveKey key, SharedArray values, SharedArray grid,
                                 std::atomic<std::uint64_t>* generation) {
    CORLITH_ENSURE(values != nullptr && grid != nullptr, "collection_set_data: no buffer");
    const std::span<const double> g(grid->data(), grid->size());
    // Hashed before any lock is taken, so a long grid does not hold up other threads.
    const GridDigest digest = grid_digest(g);
    FrameHandle frame;
    {
        // The usual case, a known grid, needs only the shared lock.
        std::shared_lock lock(c.grid_lock);
        frame = find_grid_frame(c, digest, g);
    }
    bool appended = false;
    if (!frame) {
        std::unique_lock lock(c.grid_lock);
        // Looked up again because another thread may have added the frame between the two locks;
        // without this the same grid could get two frames here.
        frame = find_grid_frame(c, digest, g);
        if (!frame) {
            auto made = new_frame(grid);
            if (!made) return Err{made.error()};
            frame = std::move(*made);
            list_frame(c, frame, generation);
            c.grid_index[digest] = frame;
            appended = true;
        }
    }
    // Read before values is moved into the slice in the next call.
    const std::size_t n = values->size();
    // No grid is passed because the frame was found by, or built from, this very grid.
    auto stored = frame_set_data(*frame, key, CurveSlice{std::move(values), 0, n}, std::nullopt);
    if (!stored) return Err{stored.error()};
    // A replaced curve is linked to its frame already, so the index lock is taken only for a new
    // key.
    if (*stored) {
        const FrameHandle one[1] = {frame};
        index_key_frame(c, key, one);
    }
    return appended;
}

std::size_t index_key_frame(OpticalCollection& c, const CurveKey& key, std::span<const FrameHandle> frames) {
    std::unique_lock lock(c.key_lock);
    // Creates the key's entry if there is none, even when no frames are given.
    FrameList& list = c.key_index[key];
    std::size_t linked = 0;
    for (const FrameHandle& f : frames) {
        bool held = false;
        for (const FrameHandle& g : list) {
            // Frames are told apart by identity, not by grid, so linking the same frame twice adds
            // nothing, while two frames with equal grids are both kept.
            if (g.get() == f.get()) {
                held = true;
                break;
            }
        }
        if (!held) {
            list.push_back(f);
            ++linked;
        }
    }
    return linked;
}

// Returns a copy of the handles, so callers can walk the frames without the lock; frames added
// later are not in it.
std::vector<FrameHandle> collection_frames(const OpticalCollection& c) {
    std::shared_lock lock(c.frames_lock);
    return c.frames;
}

std::size_t collection_frame_count(const OpticalCollection& c) {
    std::shared_lock lock(c.frames_lock);
    return c.frames.size();
}

std::optional<FrameHandle> collection_frame(const OpticalCollection& c, std::size_t index) {
    std::shared_lock lock(c.frames_lock);
    if (index >= c.frames.size()) return std::nullopt;
    return c.frames[index];
}

std::vector<CurveKey> collection_keys(const OpticalCollection& c) {
    std::shared_lock lock(c.key_lock);
    return keys_of(c.key_index);
}

std::size_t collection_key_count(const OpticalCollection& c) {
    std::shared_lock lock(c.key_lock);
    return c.key_index.size();
}

bool collection_contains(const OpticalCollection& c, const CurveKey& key) {
    std::shared_lock lock(c.key_lock);
    return c.key_index.contains(key);
}

// The pointer refers into the map, so it is valid only while the caller keeps the map locked and
// unchanged.
const FrameList* frames_of_key(const KeyMap<FrameList>& key_index, const CurveKey& key) {
    auto it = key_index.find(key);
    return it == key_index.end() ? nullptr : &it->second;
}

std::optional<FrameList> collection_frames_for_key(const OpticalCollection& c, const CurveKey& key) {
    std::shared_lock lock(c.key_lock);
    const FrameList* list = frames_of_key(c.key_index, key);
    if (!list) return std::nullopt;
    return *list;
}

// values[i] and grids[i] belong to the same frame. Both are full copies, independent of the store.
std::optional<ConvertedCurves> collection_get_converted(const OpticalCollection& c, const CurveKey& key) {
    auto frames = collection_frames_for_key(c, key);
    if (!frames) return std::nullopt;
    // NM and RAW are the only display units a collection accepts, and both
    // report the stored numbers unchanged.
    ConvertedCurves out;
    out.values.reserve(frames->size());
    out.grids.reserve(frames->size());
    for (const FrameHandle& f : *frames) {
        auto slice = frame_lookup(*f, key);
        if (slice) {
            auto s = slice->samples();
            out.values.emplace_back(s.begin(), s.end());
        } else {
            // An empty curve holds the place of a frame that no longer has the key, so that the
            // two lists stay aligned.
            out.values.emplace_back();
        }
        auto g = f->grid();
        out.grids.emplace_back(g.begin(), g.end());
    }
    return out;
}

DisplayUnit get_display_spectral(const OpticalCollection& c) {
    std::shared_lock lock(c.spectral_lock);
    return c.display_spectral;
}

DisplayUnit get_display_intensity(const OpticalCollection& c) {
    std::shared_lock lock(c.intensity_lock);
    return c.display_intensity;
}

Status set_display_spectral(OpticalCollection& c, std::string_view unit) {
    // The text must match exactly, including case, and a refused unit leaves the setting as it
    // was.
    if (unit != "NM") return Err{"Invalid spectral unit"};
    std::unique_lock lock(c.spectral_lock);
    c.display_spectral = DisplayUnit::NM;
    return ok_status();
}

Status set_display_intensity(OpticalCollection& c, std::string_view unit) {
    if (unit != "RAW") return Err{"Invalid intensity unit"};
    std::unique_lock lock(c.intensity_lock);
    c.display_intensity = DisplayUnit::RAW;
    return ok_status();
}

// ---------------------------------------------------------------------------
// Plan cache

DistributionPlan* PlanLru::find(const GridDigest& d) {
    // A hit moves the plan to the front, so even a lookup changes the cache and needs the
    // exclusive lock. Splicing keeps list iterators valid, so index_ needs no update.
    auto it = index_.find(d);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
}

// Leaves the order of use alone, unlike find.
const DistributionPlan* PlanLru::peek(const GridDigest& d) const {
    auto it = index_.find(d);
    return it == index_.end() ? nullptr : &it->second->second;
}

void PlanLru::erase(const GridDigest& d) {
    auto it = index_.find(d);
    if (it == index_.end()) return;
    // The list node goes first because its iterator is read from the index entry that is erased
    // next.
    order_.erase(it->second);
    index_.erase(it);
}

void PlanLru::insert(const GridDigest& d, DistributionPlan plan) {
    auto it = index_.find(d);
    // A plan for a known digest is replaced in place and becomes the most recent, without evicting
    // another.
    if (it != index_.end()) {
        it->second->second = std::move(plan);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (order_.size() >= capacity_) {
        // The digest is read from the last node, so the index entry has to go before the node
        // does.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(d, std::move(plan));
    index_.emplace(d, order_.begin());
}

void PlanLru::clear() {
    while (!order_.empty()) {  // least recently used first
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

std::vector<GridDigest> PlanLru::digests() const {
    std::vector<GridDigest> out;
    // Runs from the most to the least recently used.
    for (const auto& item : order_) out.push_back(item.first);
    return out;
}

// ---------------------------------------------------------------------------
// Weaver store and weaving

WeaverHandle new_weaver_store(std::uint64_t cache_size) {
    return std::make_shared<WeaverStore>(static_cast<std::size_t>(cache_size));
}

// Lists the frame without entering it in the collection's grid index. Each call therefore makes a
// frame of its own, even for a grid that is already present, and weaver_set_data will not find it
// by its grid.
Result<FrameHandle> append_frame(WeaverStore& store, std::span<const double> grid) {
    auto made = new_frame(grid);
    if (made) list_frame(store.collection, *made, &store.generation);
    return made;
}

Result<FrameHandle> append_frame(WeaverStore& store, SharedArray grid) {
    auto made = new_frame(std::move(grid));
    if (made) list_frame(store.collection, *made, &store.generation);
    return made;
}

Result<bool> weaver_set_data(WeaverStore& store, CurveKey key, std::span<const double> values,
                             std::span<const double> grid) {
    // The generation is passed along so that a frame added on the way outdates the cached plans. A
    // new curve on a known grid does not, since plans depend on frames and not on curves.
    return collection_set_data(store.collection, std::move(key), values, grid, &store.generation);
}

Result<bool> weaver_set_data(WeaverStore& store, CurveKey key, SharedArray values, SharedArray grid) {
    return collection_set_data(store.collection, std::move(key), std::move(values), std::move(grid),
                               &store.generation);
}

namespace {

// Holds shared references to the grid and the curve, so weaving goes on undisturbed if the frame's
// curve is replaced meanwhile.
struct WeaveFragment {
    SharedArray frame_grid;
    double first_wavelength;
    CurveSlice curve;
};

}  // namespace

// Fails only for a key that is not in the index. A known key whose frames no longer hold its curve
// gives an empty spectrum instead.
Result<WovenSpectrum> weave_key(const WeaverStore& store, const CurveKey& key) {
    auto frames = collection_frames_for_key(store.collection, key);
    if (!frames) return Err{"Key not found."};
    return weave_frames(frames->span(), key);
}

// Joins the fragments end to end in order of their first wavelength, with no interpolation or
// merging. Frames 600, 700 and 400, 500 give the grid 400, 500, 600, 700; frames that overlap or
// share an end leave falling or repeated wavelengths in the result.
WovenSpectrum weave_frames(std::span<const FrameHandle> frames, const CurveKey& key) {
    SmallVec<WeaveFragment, 4> fragments;
    fragments.reserve(frames.size());
    for (const FrameHandle& f : frames) {
        auto slice = frame_lookup(*f, key);
        if (slice) fragments.push_back(WeaveFragment{f->wavelength, f->wl_first, std::move(*slice)});
    }
    std::sort(fragments.begin(), fragments.end(), [](const WeaveFragment& a, const WeaveFragment& b) {
        // The total order stays a valid sort order even for a NaN, where a plain < would break the
        // rules of std::sort.
        return total_order_key(a.first_wavelength) < total_order_key(b.first_wavelength);
    });
    std::size_t total = 0;
    for (const auto& frag : fragments) {
        // Both copies below take the curve's length, so a shorter grid would be read past its end.
        CORLITH_ENSURE(frag.curve.length == frag.frame_grid->size(), "weave_key: curve length differs from its grid");
        total += frag.curve.length;
    }
    WovenSpectrum out;
    out.grid.resize(total);
    out.values.resize(total);
    std::size_t at = 0;
    for (const auto& frag : fragments) {
        const std::size_t m = frag.curve.length;
        std::memcpy(out.grid.data() + at, frag.frame_grid->data(), m * sizeof(double));
        // The curve may be a window into a buffer shared with other frames, so its offset has to
        // be added; the grid is used from its start.
        std::memcpy(out.values.data() + at, frag.curve.buffer->data() + frag.curve.offset, m * sizeof(double));
        at += m;
    }
    return out;
}

// Groups the keys by their woven grid, so a grid shared by many curves is returned once. Keys that
// weave to nothing are left out.
std::vector<WovenGroup> weave_all(const WeaverStore& store) {
    std::vector<WovenGroup> groups;
    // Digest -> groups with that digest. A digest only narrows the search: the
    // grids are compared value by value, so two grids never share a group.
    std::unordered_map<GridDigest, SmallVec<std::size_t, 1>, GridDigestHash> by_digest;
    for (const CurveKey& key : collection_keys(store.collection)) {
        auto woven = weave_key(store, key);
        if (!woven || woven->grid.empty()) continue;
        auto& candidates = by_digest[grid_digest(woven->grid)];
        // One past the last group stands for not found until a candidate matches.
        std::size_t g = groups.size();
        for (std::size_t i : candidates) {
            if (same_grid_pooled(groups[i].grid, woven->grid)) {
                g = i;
                break;
            }
        }
        if (g == groups.size()) {
            candidates.push_back(g);
            // Only the first curve of a group hands over its grid; later ones drop theirs after
            // the comparison.
            groups.push_back(WovenGroup{std::move(woven->grid), {}});
        }
        groups[g].curves.emplace_back(key, std::move(woven->values));
    }
    return groups;
}

// ---------------------------------------------------------------------------
// Unweaving

namespace {

// An absolute distance in the unit of the grid. Near 600 neighbouring doubles are about 1.1e-13
// apart, so it covers fewer than nine steps of rounding.
constexpr double kMatchTolerance = 1e-12;

// Works out, for each frame that overlaps the supplied grid, which positions of that grid belong
// to its points. The binary searches and the scan both need the grid to be ascending. The result
// depends on the grids alone, so one plan serves any number of curves.
std::vector<PlanEntry> build_plan(const WeaverStore& store, std::span<const double> grid) {
    std::vector<PlanEntry> entries;
    const std::size_t n = grid.size();
    if (n == 0) return entries;
    const double first = grid.front();
    const double last = grid.back();
    std::vector<std::size_t> recorded;
    for (const FrameHandle& f : collection_frames(store.collection)) {
        const double lo = f->wl_first;
        const double hi = f->wl_last;
        if (lo > last || hi < first) continue;
        const auto fg = f->grid();
        const std::size_t m = fg.size();
        const auto start = static_cast<std::size_t>(std::lower_bound(grid.begin(), grid.end(), lo) - grid.begin());
        const auto end = static_cast<std::size_t>(std::upper_bound(grid.begin(), grid.end(), hi) - grid.begin());
        // If the frame's range holds exactly as many supplied points as the frame has, they are
        // compared one by one. Grid 400, 410, 420, 430 with frame 410, 420 gives start 1 and end
        // 3, so the entry is the run [1, 3).
        if (end >= start && end - start == m) {
            bool equal = true;
            for (std::size_t i = 0; i < m; ++i) {
                if (!(grid[start + i] == fg[i])) {
                    equal = false;
                    break;
                }
            }
            if (equal) {
                entries.push_back(PlanEntry{f, true, start, end, {}});
                continue;
            }
        }
        recorded.clear();
        // Both grids ascend, so j only moves forward and the scan takes one pass. A matched
        // position is used up, so two frame points cannot claim the same value.
        std::size_t j = start;
        for (double w : fg) {
            if (j >= n) continue;
            while (j < n && grid[j] < w) ++j;
            if (j < n && std::fabs(grid[j] - w) < kMatchTolerance) {
                recorded.push_back(j);
                ++j;
            }
        }
        // A frame whose range overlaps but which matches no point gets no entry, so check_coverage
        // does not object to it. A frame from 450 to 460 is skipped this way for the grid 400,
        // 500.
        if (recorded.empty()) continue;
        // Positions without gaps are kept as a range, which lets write_fragments share one buffer:
        // 3, 4, 5 becomes [3, 6), while 3, 5 stays a list.
        bool consecutive = true;
        for (std::size_t i = 1; i < recorded.size(); ++i) {
            if (recorded[i] != recorded[i - 1] + 1) {
                consecutive = false;
                break;
            }
        }
        if (consecutive)
            entries.push_back(PlanEntry{f, true, recorded.front(), recorded.back() + 1, {}});
        else
            entries.push_back(PlanEntry{f, false, 0, 0, recorded});
    }
    return entries;
}

// Run before anything is written, so a grid that covers a frame only in part is refused as a whole
// and no frame is left with an incomplete curve.
Status check_coverage(const std::vector<PlanEntry>& entries) {
    for (const PlanEntry& e : entries) {
        if (e.count() != e.frame->points())
            return Err{fmt::format(
                "unweave: the supplied grid carries {} of the {} wavelengths in the frame spanning [{}, {}] nm. "
                "A target curve is distributed by exact wavelength match (1e-12), not by interpolation, so it "
                "must contain every point of each frame it overlaps -- take the grid from get_weaved() rather "
                "than building a fresh linspace over the same range.",
                e.count(), e.frame->points(), fmt_plain(e.frame->wl_first), fmt_plain(e.frame->wl_last))};
    }
    return ok_status();
}

Status check_value_count(const CurveKey& key, std::size_t values, std::size_t n) {
    // Guards the later copies too, since the plan's positions index the values directly.
    if (values == n) return ok_status();
    return Err{fmt::format(
        "unweave: the curve for key ({}, {}, {}) has {} value(s) for a {}-point grid; a target curve must "
        "carry one value per wavelength.",
        fmt_plain(key.angle), *key.type, *key.polarisation, values, n)};
}

using RunSpan = std::optional<std::pair<std::size_t, std::size_t>>;

// The smallest window that holds all the runs: [0, 100) and [150, 200) give (0, 200). With no run
// at all lo stays above hi and the result is empty.
RunSpan run_span_of(const std::vector<PlanEntry>& entries) {
    std::size_t lo = SIZE_MAX, hi = 0;
    for (const PlanEntry& e : entries) {
        if (!e.run) continue;
        lo = std::min(lo, e.start);
        hi = std::max(hi, e.end);
    }
    if (lo < hi) return std::make_pair(lo, hi);
    return std::nullopt;
}

// Cuts one curve into its frames and returns how many were written. The entries must have passed
// check_coverage, and values must have one element per point of the planned grid.
std::size_t write_fragments(WeaverStore& store, const std::vector<PlanEntry>& entries, const RunSpan& span,
                            const CurveKey& key, std::span<const double> values) {
    SharedArray run_buffer;
    // The values of all runs are copied once, and each run frame gets a window into that copy. The
    // buffer lives as long as any one of those frames keeps its slice.
    if (span) run_buffer = share_copy(values.subspan(span->first, span->second - span->first));
    SmallVec<FrameHandle, 4> new_in;
    for (const PlanEntry& e : entries) {
        CurveSlice slice;
        if (e.run) {
            CORLITH_ENSURE(run_buffer, "write_fragments: run entry without a run span");
            // Run positions count from the start of the grid but the buffer starts at the span, so
            // the offset is shifted: a run at 150 in a span from 100 starts at 50.
            slice = CurveSlice{run_buffer, e.start - span->first, e.end - e.start};
        } else {
            auto buf = std::make_shared<RealBuf>(e.positions.size());
            // Scattered positions have no window in common with the shared buffer, so they are
            // gathered into one of their own.
            for (std::size_t i = 0; i < e.positions.size(); ++i) (*buf)[i] = values[e.positions[i]];
            slice = CurveSlice{std::move(buf), 0, e.positions.size()};
        }
        auto stored = frame_set_data(*e.frame, key, std::move(slice), std::nullopt);
        // The count was checked against the frame and no grid was passed, so a refusal here means
        // that a caller skipped the coverage check.
        CORLITH_ENSURE(stored.ok(), "write_fragments: a covered frame refused its fragment");
        if (*stored) new_in.push_back(e.frame);
    }
    // Linked in one go after the loop, so the index lock is taken at most once per curve and the
    // index points at frames that already hold the data.
    if (!new_in.empty()) index_key_frame(store.collection, key, new_in.span());
    return entries.size();
}

}  // namespace

namespace {

// The most recently used plan, when it was made for this very grid (the same
// bytes). Unweaving one grid again and again is the common case, and equal
// grids have equal digests, so this finds the plan that the digest lookup
// would find, without hashing the grid first.
std::optional<PlanLru::Item> recent_plan_for(const WeaverStore& store, std::span<const double> grid) {
    PlanLru::Item recent;
    {
        std::shared_lock lock(store.plan_lock);
        const PlanLru::Item* item = store.plan_cache.most_recent();
        if (!item) return std::nullopt;
        // The copy shares the plan's grid and entries, so they stay alive through the long
        // comparison even if the cache drops the plan.
        recent = *item;
    }
    if (!recent.second.grid || !same_grid_pooled(*recent.second.grid, grid)) return std::nullopt;
    return recent;
}

// The plan cached under the digest, marked most recently used.
std::optional<DistributionPlan> cached_plan(WeaverStore& store, const GridDigest& digest) {
    // Exclusive although it only looks a plan up, because find changes the order of use.
    std::unique_lock lock(store.plan_lock);
    if (DistributionPlan* hit = store.plan_cache.find(digest)) return *hit;
    return std::nullopt;
}

// Removes a plan that failed its re-check, unless another thread has already
// put a new one in its place.
void drop_plan(WeaverStore& store, const GridDigest& digest, const SharedArray& grid) {
    std::unique_lock lock(store.plan_lock);
    const DistributionPlan* held = store.plan_cache.peek(digest);
    if (held && held->grid == grid) store.plan_cache.erase(digest);
}

}  // namespace

// The grids are compared with no cache lock held, so that the comparison can
// run on the pool and other lookups go on meanwhile.
PlanEntries plan_for_grid(WeaverStore& store, std::span<const double> grid) {
    // Read before the frames are listed. If a frame is added while the plan is built, the plan
    // carries the older number and is rebuilt on its next use, instead of passing as current
    // without that frame.
    const std::uint64_t generation = store.generation.load(std::memory_order_acquire);
    GridDigest digest;
    SharedArray grid_copy;
    if (auto recent = recent_plan_for(store, grid)) {
        digest = recent->first;
        if (recent->second.generation == generation) return recent->second.entries;
        // Stale: rebuilt below, and its copy of this very grid serves the new plan.
        grid_copy = recent->second.grid;
        drop_plan(store, digest, grid_copy);
    } else {
        digest = grid_digest(grid);
        if (auto hit = cached_plan(store, digest)) {
            // A plan found by digest must have the current generation and the same grid bytes, as
            // a digest alone could belong to another grid.
            if (hit->generation == generation && same_grid_pooled(*hit->grid, grid)) return hit->entries;
            drop_plan(store, digest, hit->grid);
        }
    }
    // Built without the cache lock, so two threads may build the same plan at once; the later
    // insert simply replaces the earlier. The entries are immutable and shared, so callers keep
    // theirs after an eviction.
    auto entries = std::make_shared<const std::vector<PlanEntry>>(build_plan(store, grid));
    if (!grid_copy) grid_copy = share_copy(grid);
    {
        std::unique_lock lock(store.plan_lock);
        store.plan_cache.insert(digest, DistributionPlan{std::move(grid_copy), generation, entries});
    }
    return entries;
}

// Spreads one curve over the frames its grid covers and returns the number of frames written. Both
// checks come before the first write, so a refused curve changes no frame.
Result<std::size_t> unweave_curve(WeaverStore& store, const CurveKey& key, std::span<const double> grid,
                                  std::span<const double> values) {
    PlanEntries entries = plan_for_grid(store, grid);
    if (auto st = check_coverage(*entries); !st) return Err{st.error()};
    if (auto st = check_value_count(key, values.size(), grid.size()); !st) return Err{st.error()};
    return write_fragments(store, *entries, run_span_of(*entries), key, values);
}

Result<std::size_t> unweave_batch(WeaverStore& store, std::span<const double> grid, const CurveBatch& batch) {
    if (batch.empty()) return std::size_t{0};
    PlanEntries entries = plan_for_grid(store, grid);
    if (auto st = check_coverage(*entries); !st) return Err{st.error()};
    // Pointers into the batch, which gives the tasks access by index; the batch must stay
    // unchanged until they are done.
    std::vector<const CurveBatch::value_type*> curves;
    curves.reserve(batch.size());
    for (const auto& item : batch) {
        // The whole batch is checked before the first write, so one curve of the wrong length
        // refuses all of them.
        if (auto st = check_value_count(item.first, item.second.size(), grid.size()); !st) return Err{st.error()};
        curves.push_back(&item);
    }
    const RunSpan span = run_span_of(*entries);
    // One unit per curve and frame: 3 frames and 4 curves make 12. A product that overflows is
    // taken as SIZE_MAX, which still counts as a lot of work.
    const std::size_t work = checked_mul(entries->size(), curves.size()).value_or(SIZE_MAX);
    const bool parallel = curves.size() >= 2 && work >= kUnweaveParallelWork;
    parallel_for(curves.size(), parallel ? 1 : SIZE_MAX, [&](std::size_t i) {
        // Tasks may write to the same frames at once; the frame and index locks inside make that
        // work. The plan and the span are only read.
        write_fragments(store, *entries, span, curves[i]->first, curves[i]->second);
    });
    return work;
}

// Calls already under way keep their entries through the shared pointer, so clearing the cache
// does not disturb them.
void invalidate_plans(WeaverStore& store) {
    std::unique_lock lock(store.plan_lock);
    store.plan_cache.clear();
}

// ---------------------------------------------------------------------------
// Targets

namespace {

// Keeps the logarithm finite: a value of zero is treated as 1e-12 and becomes -12.
constexpr double kLogFloor = 1e-12;
constexpr double kTwoPi = 6.283185307179586;

// "max" of two numbers where a NaN side loses (so a NaN tolerance takes the
// floor, and a NaN floor leaves the tolerance alone).
inline double nmax(double a, double b) { return std::fmax(a, b); }

// The target values and the simulated values both pass through here, so they are floored and
// scaled alike. With v = 0 and f = 0.5 the result is -6.
double log_scaled(double v, double f) { return std::log10(nmax(v, kLogFloor)) * f; }

}  // namespace

char target_kind_letter(TargetKind k) {
    // Indexed by the numeric value of the enum, so the letters have to stay in the order of
    // TargetKind.
    static constexpr char letters[] = {'e', 'a', 'b', 'r', 'c'};
    return letters[static_cast<int>(k)];
}

const char* norm_mode_text(NormMode m) {
    // As with the letters, the order has to follow NormMode.
    static constexpr const char* texts[] = {"linear", "log", "phase", "complex"};
    return texts[static_cast<int>(m)];
}

Result<TargetHandle> new_target_weaver(std::uint64_t cache_size, double tolerance_floor) {
    // Tolerances are divisors in the merit, so the floor must be above zero; the negated test
    // refuses NaN as well.
    if (!(tolerance_floor > 0.0))
        return Err{fmt::format("tolerance_floor must be a positive number (got {})", fmt_plain(tolerance_floor))};
    auto tw = std::make_shared<TargetStore>();
    tw->store = new_weaver_store(cache_size);
    tw->tolerance_floor = tolerance_floor;
    return tw;
}

ResolvedNorm resolve_norm_mode(std::span<const double> values, std::string_view mode_text) {
    double lo = DBL_MAX, hi = -DBL_MAX, sum = 0.0;
    for (double v : values) {
        // fmin and fmax pass over NaN, but the sum does not, so one NaN value makes the mean NaN.
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
        sum += v;
    }
    const double n = static_cast<double>(values.size());
    auto linear = [&]() -> ResolvedNorm {
        const double m = std::fabs(sum / n);
        const double spread = hi - lo;
        // A mean that nearly cancels is no useful scale, so half the spread replaces it: for -2
        // and 2 the mean is 0 and the factor 1 / 2. A NaN mean, which an empty curve also gives,
        // fails the next test and leaves the factor at 1.
        const double s = (m > 1e-9 * spread || std::isnan(m)) ? m : 0.5 * spread;
        return {NormMode::Linear, s > 0.0 ? 1.0 / s : 1.0};
    };
    auto logarithmic = [&]() -> ResolvedNorm {
        double alo = DBL_MAX, ahi = -DBL_MAX, asum = 0.0;
        for (double v : values) {
            // The size of the logarithms sets the scale: 0.01 and 0.0001 give 2 and 4, so the mean
            // is 3 and the factor 1/3.
            const double a = std::fabs(std::log10(nmax(v, kLogFloor)));
            alo = std::fmin(alo, a);
            ahi = std::fmax(ahi, a);
            asum += a;
        }
        const double mean_a = asum / n;
        const double spread_a = ahi - alo;
        // Values that are all 1 have logarithms of 0 and give nothing to scale by, so the factor
        // stays 1.
        if (mean_a <= 1e-9 * nmax(spread_a, 1e-300)) return {NormMode::Log, 1.0};
        return {NormMode::Log, 1.0 / nmax(mean_a, 1e-300)};
    };
    if (mode_text == "linear") return linear();
    if (mode_text == "log") return logarithmic();
    if (mode_text == "phase") return {NormMode::Phase, 1.0};
    if (mode_text == "complex") return {NormMode::Complex, 1.0};
    // Any other text chooses: a positive curve over two decades or more is
    // compared in log10 units, everything else linearly.
    if (lo > 0.0 && hi / lo >= 100.0) return logarithmic();
    return linear();
}

namespace {

// The entry over buffers of its own: the tolerances are floored and the band
// converted where they lie, and both are then kept as the entry's arrays.
void ingest_owned_entry(TargetStore& tw, std::uint64_t frame_uid, CurveKey key, std::span<const double> values,
                        RealBuf tols, TargetKind kind, NormMode mode, double norm_factor, RealBuf bands,
                        double weight, bool normalize_count, double count, bool integral) {
    const std::size_t n = values.size();
    auto targets = std::make_shared<RealBuf>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i];
        // score_target_entry converts the simulated values by the same rules; a change to one side
        // has to be made on the other too.
        switch (mode) {
            case NormMode::Linear: (*targets)[i] = v * norm_factor; break;
            case NormMode::Log: (*targets)[i] = log_scaled(v, norm_factor); break;
            default: (*targets)[i] = v; break;
        }
    }
    // Tolerances are floored but not multiplied by norm_factor, so they are read in normalised
    // units, whereas the band below is given in the units of the values and converted.
    for (double& t : tols) t = nmax(t, tw.tolerance_floor);
    bands.resize(n, 0.0);  // one per value: a shorter band counts as 0 beyond its end
    for (std::size_t i = 0; i < n; ++i) {
        // A negative or NaN band counts as none.
        const double b = nmax(bands[i], 0.0);
        if (mode == NormMode::Log) {
            const double v = nmax(values[i], kLogFloor);
            // In log mode the band becomes the distance from v up to v + b in log units. For v =
            // 0.01 and b = 0.09 that is |-1 - (-2)| = 1, times the factor.
            bands[i] = b == 0.0 ? 0.0 : std::fabs(std::log10(nmax(b + v, kLogFloor)) - std::log10(v)) * norm_factor;
        } else {
            bands[i] = b * norm_factor;
        }
    }
    TargetEntry entry;
    entry.targets = std::move(targets);
    entry.tolerances = std::make_shared<const RealBuf>(std::move(tols));
    entry.band = std::make_shared<const RealBuf>(std::move(bands));
    entry.kind = kind;
    entry.mode = mode;
    entry.norm_factor = norm_factor;
    entry.weight = weight;
    // Left unset otherwise, and the score is then divided by 1.
    if (normalize_count) entry.count_norm = count;
    entry.integral = integral;

    TargetEntry old;  // released after the lock
    std::unique_lock lock(tw.entry_lock);
    // Filed by frame and then by key, so the same key can carry separate targets on different
    // frames.
    upsert(tw.entry_map[frame_uid], std::move(key), std::move(entry), old);
}

}  // namespace

void ingest_target_entry(TargetStore& tw, std::uint64_t frame_uid, CurveKey key, std::span<const double> values,
                         std::span<const double> tolerances, TargetKind kind, NormMode mode, double norm_factor,
                         std::span<const double> band, double weight, bool normalize_count, double count,
                         bool integral) {
    // Copies the tolerances and the band because the entry changes them in place and then keeps
    // them.
    ingest_owned_entry(tw, frame_uid, std::move(key), values, RealBuf(tolerances.begin(), tolerances.end()), kind,
                       mode, norm_factor, RealBuf(band.begin(), band.end()), weight, normalize_count, count,
                       integral);
}

// Checks the options without touching a store, so a caller can refuse a target before any frame is
// added.
Result<TargetKind> check_target_options(std::string_view kind, double weight, bool normalize_count, bool integral) {
    TargetKind k;
    if (kind == "e") k = TargetKind::E;
    else if (kind == "a") k = TargetKind::A;
    else if (kind == "b") k = TargetKind::B;
    else if (kind == "r") k = TargetKind::R;
    else if (kind == "c") k = TargetKind::C;
    else return Err{"Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"};
    // A weight of zero is allowed and switches the target's contribution off; infinity and NaN
    // would spoil the whole merit sum.
    if (!(std::isfinite(weight) && weight >= 0.0))
        return Err{fmt::format("weight must be finite and >= 0 (got {})", fmt_plain(weight))};
    if (normalize_count && integral) return Err{"integral targets reject normalize_count (the mean already is one)"};
    return k;
}

// The merit reads one tolerance per grid point and, for an angular target, one
// value and one tolerance per angle; shorter arrays are refused here so that
// nothing reads past them later.
namespace {

Status one_value_per(const char* what, std::size_t have, const char* per, std::size_t need) {
    // Surplus values are accepted; only a shortage is refused.
    if (have >= need) return ok_status();
    return Err{fmt::format("{} must carry one value per {} (got {} for {} {}s)", what, per, have, need, per)};
}

}  // namespace

Status check_spectral_shapes(std::size_t wavelengths, std::size_t values, std::size_t tolerances,
                             std::optional<std::size_t> band) {
    // The band, when given, is one per value and must match exactly, unlike the tolerances, which
    // may be longer than needed.
    if (band && *band != values) return Err{"band length must match values length"};
    return one_value_per("tolerances", tolerances, "wavelength", wavelengths);
}

Status check_angular_shapes(std::size_t angles, std::size_t values, std::size_t tolerances,
                            std::optional<std::size_t> band) {
    if (band && *band != values) return Err{"band length must match values length"};
    if (auto st = one_value_per("values", values, "angle", angles); !st) return st;
    return one_value_per("tolerances", tolerances, "angle", angles);
}

// Each target gets a new frame, even on a grid used before, because the entries are filed under
// the frame's uid and must not overwrite one another. The curve is stored and linked first, and
// the normalised entry is added last.
Status store_spectral_target(TargetStore& tw, SpectralTargetArrays arrays, CurveKey key, std::string_view norm_mode,
                             const TargetOptions& opt) {
    CORLITH_ENSURE(arrays.wavelengths && arrays.values, "store_spectral_target: no buffer");
    CORLITH_ENSURE(arrays.tolerances.size() >= arrays.wavelengths->size(),
                   "store_spectral_target: fewer tolerances than points");
    const std::span<const double> wavelengths(arrays.wavelengths->data(), arrays.wavelengths->size());
    const std::span<const double> values(arrays.values->data(), arrays.values->size());
    auto frame = append_frame(*tw.store, arrays.wavelengths);
    if (!frame) return Err{frame.error()};
    // The key is copied here and when it is linked, and moved only into the entry at the end.
    auto stored = frame_set_data(**frame, key, CurveSlice{arrays.values, 0, values.size()}, wavelengths);
    if (!stored) return Err{stored.error()};
    const FrameHandle one[1] = {*frame};
    index_key_frame(tw.store->collection, key, one);
    const ResolvedNorm norm = resolve_norm_mode(values, norm_mode);
    // The frame keeps the raw values while the entry gets its own normalised copy. Without a band
    // an empty one is passed, which ingest_owned_entry fills with zeros.
    ingest_owned_entry(tw, (*frame)->uid, std::move(key), values, std::move(arrays.tolerances), opt.kind, norm.mode,
                       norm.norm_factor, arrays.band ? std::move(*arrays.band) : RealBuf(), opt.weight,
                       opt.normalize_count, static_cast<double>(values.size()), opt.integral);
    return ok_status();
}

// An angular target is one frame with a single wavelength and one curve of one value per angle, so
// the angle is part of the key. The normalisation is passed in because a single value could not
// give the scale of the whole scan.
Status store_angular_target(TargetStore& tw, double wavelength, std::span<const double> angles,
                            std::span<const double> values, std::span<const double> tolerances,
                            std::optional<std::span<const double>> band, const std::string& polarization,
                            const std::string& spectral, ResolvedNorm norm, const TargetOptions& opt) {
    CORLITH_ENSURE(values.size() >= angles.size() && tolerances.size() >= angles.size() &&
                       (!band || band->size() >= angles.size()),
                   "store_angular_target: fewer values than angles");
    const double grid[1] = {wavelength};
    auto frame = append_frame(*tw.store, grid);
    if (!frame) return Err{frame.error()};
    const FrameHandle one[1] = {*frame};
    // Each entry has one point but is given the number of angles, so with normalize_count the
    // entries add up to a mean: of 10 angles, each contributes a tenth of its residual.
    const double count = static_cast<double>(angles.size());
    // The texts are shared by every key of the target.
    const CurveKey base = curve_key_from_parts(0.0, polarization, spectral);
    for (std::size_t i = 0; i < angles.size(); ++i) {
        CurveKey key{angles[i], base.type, base.polarisation};
        auto stored = frame_set_data(**frame, key, slice_copy(values.subspan(i, 1)), std::span<const double>(grid));
        if (!stored) return Err{stored.error()};
        index_key_frame(tw.store->collection, key, one);
        ingest_target_entry(tw, (*frame)->uid, std::move(key), values.subspan(i, 1), tolerances.subspan(i, 1),
                            opt.kind, norm.mode, norm.norm_factor,
                            band ? band->subspan(i, 1) : std::span<const double>{}, opt.weight, opt.normalize_count,
                            count, opt.integral);
    }
    return ok_status();
}

void walk_target_entries(const TargetStore& tw,
                         const std::function<void(std::uint64_t, const SharedArray&, const CurveKey&,
                                                  const TargetEntry&)>& visit) {
    // Held while visit runs, so visit must not store a target: that takes the same lock
    // exclusively and would deadlock.
    std::shared_lock lock(tw.entry_lock);
    for (const FrameHandle& f : collection_frames(tw.store->collection)) {
        auto inner = tw.entry_map.find(f->uid);
        if (inner == tw.entry_map.end()) continue;
        for (const CurveKey& key : frame_keys(*f)) {
            auto e = inner->second.find(key);
            // A curve without a target entry is passed over, as are frames without any.
            if (e == inner->second.end()) continue;
            visit(f->uid, f->wavelength, key, e->second);
        }
    }
}

// ---------------------------------------------------------------------------
// Merit

namespace {

inline double sq(double x) { return x * x; }

double residual(TargetKind kind, double d, double tol, double b) {
    switch (kind) {
        case TargetKind::E: return sq(d / tol);
        // Only a simulated value below the target costs anything; the next case is the mirror
        // image, for values above it.
        case TargetKind::A: return d < 0.0 ? sq(d / tol) : 0.0;
        case TargetKind::B: return d > 0.0 ? sq(d / tol) : 0.0;
        case TargetKind::R: {
            // Differences within the half-width h are free, and without a band the tolerance
            // serves as h. With d = 0.5, b = 0.2 and tol = 0.1 the cost is (0.3 / 0.1)^2 = 9.
            const double h = b > 0.0 ? b : tol;
            const double a = std::fabs(d);
            return a <= h ? 0.0 : sq((a - h) / tol);
        }
        case TargetKind::C: {
            if (b <= 0.0) return sq(d / tol);
            const double a = std::fabs(d);
            // The cost rises to 1 at the edge of the band and goes on from there, and the added 1
            // keeps it continuous. With d = 0.3, b = 0.2 and tol = 0.1 it is 1 + 1 = 2.
            return a <= b ? sq(d / b) : sq((a - b) / tol) + 1.0;
        }
    }
    fault("residual: unknown target kind");
}

}  // namespace

// Scores one target on the grid t against the woven spectrum y on the grid s. The target's points
// set the sampling: the simulation is read at each of them, and simulated points in between only
// matter through interpolation.
double score_target_entry(std::span<const double> t, const TargetEntry& e, std::span<const double> s,
                          std::span<const double> y) {
    const std::size_t n = t.size();
    const std::size_t m = s.size();
    if (n == 0 || m == 0) return 0.0;
    CORLITH_ENSURE(y.size() == m, "score_target_entry: woven values differ from their grid");
    CORLITH_ENSURE(e.targets->size() >= n && e.tolerances->size() >= n,
                   "score_target_entry: entry shorter than its grid");
    // A simulation that lies wholly outside the target's range adds nothing; the missing penalty
    // is reserved for keys that could not be woven.
    if (t.front() > s.back() || s.front() > t.back()) return 0.0;

    const std::size_t k = static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), t.front()) - s.begin());
    // When the target's grid appears bit for bit inside the simulated one, the values are read
    // directly and nothing is interpolated. The length test comes first so that the comparison
    // stays inside s.
    const bool direct = k + n <= m && std::memcmp(s.data() + k, t.data(), n * sizeof(double)) == 0;

    const double* g = e.targets->data();
    const double* tol = e.tolerances->data();
    const double* band = e.band->data();
    const std::size_t nb = e.band->size();
    const double f = e.norm_factor;

    double sum_r = 0.0, sum_d = 0.0, sum_tol = 0.0, sum_b = 0.0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double yh;
        if (direct) {
            yh = y[k + i];
        } else {
            // The target grid ascends, so j carries on from the previous point and the search
            // takes one pass over s.
            const double ti = t[i];
            while (j + 1 < m && ti > s[j + 1]) ++j;
            // Beyond the last simulated point the last value is held; before the first one, the
            // last branch holds the first value.
            if (j + 1 >= m) {
                yh = y[m - 1];
            } else if (ti >= s[j]) {
                const double delta = s[j + 1] - s[j];
                // Linear interpolation: between (400, 1) and (500, 3) the point 425 gives 1 + 2 *
                // 25 / 100 = 1.5. Joined frames can repeat a wavelength, and the test on delta
                // then avoids dividing by zero.
                yh = std::fabs(delta) < 1e-14 ? y[j] : y[j] + (y[j + 1] - y[j]) * (ti - s[j]) / delta;
            } else {
                yh = y[j];
            }
        }
        double d;
        switch (e.mode) {
            case NormMode::Log: d = log_scaled(yh, f) - g[i]; break;
            case NormMode::Phase: {
                const double delta = yh - g[i];
                // Takes out whole turns, so phases in radians are compared the short way round: a
                // difference of 6.2 becomes about -0.083. The norm factor is not applied here.
                d = delta - kTwoPi * std::round(delta / kTwoPi);
                break;
            }
            default: d = yh * f - g[i]; break;
        }
        const double b = i < nb ? band[i] : 0.0;
        if (e.integral) {
            // Signed differences are summed, so deviations above and below the target cancel; only
            // the mean is judged.
            sum_d += d;
            sum_tol += tol[i];
            sum_b += b;
        } else {
            sum_r += residual(e.kind, d, tol[i], b);
        }
    }
    if (e.integral) {
        const double dn = static_cast<double>(n);
        // The kind's rule is applied once, to the mean difference with the mean tolerance and mean
        // band. The tiny floor keeps the divisor above zero, and count_norm plays no part here.
        return residual(e.kind, sum_d / dn, nmax(sum_tol / dn, 1e-300), sum_b / dn) * e.weight;
    }
    return sum_r * e.weight / e.count_norm.value_or(1.0);
}

// Adds up the scores of the targets against the simulated curves with the same key; lower is
// better, and 0 means that nothing was penalised.
double calculate_merit(const WeaverStore& sim, const TargetStore& targets, double missing_penalty) {
    const OpticalCollection& tc = targets.store->collection;
    // Listed before the entry lock is taken, so a target key added after this point is not
    // counted.
    const std::vector<CurveKey> keys = collection_keys(tc);
    std::shared_lock lock(targets.entry_lock);
    double merit = 0.0;
    for (const CurveKey& key : keys) {
        // Woven once per key and reused for all of the key's frames.
        auto woven = weave_key(sim, key);
        if (!woven || woven->grid.empty()) {
            // Charged once per key, however many target frames the key has.
            merit += missing_penalty;
            continue;
        }
        auto frames = collection_frames_for_key(tc, key);
        if (!frames) continue;
        for (const FrameHandle& f : *frames) {
            if (f->points() == 0) continue;
            auto inner = targets.entry_map.find(f->uid);
            // A frame or key that is listed but has no entry, for example one whose target is
            // still being stored, is skipped without a penalty.
            if (inner == targets.entry_map.end()) continue;
            auto e = inner->second.find(key);
            if (e == inner->second.end()) continue;
            merit += score_target_entry(f->grid(), e->second, woven->grid, woven->values);
        }
    }
    return merit;
}

}  // namespace corlith::spectralweave
