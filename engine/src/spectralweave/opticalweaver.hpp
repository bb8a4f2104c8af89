// Spectral weaving stores: curves kept per wavelength grid (frames), gathered
// into continuous spectra (weaving), written back onto the frames through cached
// distribution plans (unweaving), and scored against stored targets (merit).
//
// Every store here may be used from several threads at once: each piece of
// mutable state sits behind its own read-write lock, and no operation holds a
// frame lock while it takes another lock. Curve samples are immutable shared
// buffers, so handing a curve between frames, plans and stores copies nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/buffers.hpp"
#include "common/result.hpp"

namespace corlith::spectralweave {

// ---------------------------------------------------------------------------
// A vector with inline room for N elements: most keys live in one or two
// frames, so their frame lists and weave fragments need no heap allocation.
template <class T, std::size_t N>
class SmallVec {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    SmallVec() = default;
    SmallVec(const SmallVec& o) { copy_from(o); }
    SmallVec(SmallVec&& o) noexcept { take(std::move(o)); }
    SmallVec& operator=(const SmallVec& o) {
        if (this != &o) {
            clear();
            copy_from(o);
        }
        return *this;
    }
    SmallVec& operator=(SmallVec&& o) noexcept {
        if (this != &o) {
            release();
            take(std::move(o));
        }
        return *this;
    }
    ~SmallVec() { release(); }

    void push_back(T v) {
        if (size_ == cap_) grow(cap_ * 2);
        ::new (static_cast<void*>(data_ + size_)) T(std::move(v));
        ++size_;
    }
    void reserve(std::size_t c) {
        if (c > cap_) grow(c);
    }
    void clear() {
        for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
        size_ = 0;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::span<const T> span() const { return {data_, size_}; }

private:
    T* local() { return reinterpret_cast<T*>(inline_); }
    void copy_from(const SmallVec& o) {
        reserve(o.size_);
        for (const T& x : o) push_back(x);
    }
    void grow(std::size_t c) {
        T* p = static_cast<T*>(::operator new(c * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (static_cast<void*>(p + i)) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != local()) ::operator delete(data_);
        data_ = p;
        cap_ = c;
    }
    void release() {
        clear();
        if (data_ != local()) ::operator delete(data_);
        data_ = local();
        cap_ = N;
    }
    void take(SmallVec&& o) {
        if (o.data_ == o.local()) {
            for (std::size_t i = 0; i < o.size_; ++i)
                ::new (static_cast<void*>(data_ + i)) T(std::move(o.data_[i]));
            size_ = o.size_;
            o.clear();
        } else {
            data_ = o.data_;
            cap_ = o.cap_;
            size_ = o.size_;
            o.data_ = o.local();
            o.cap_ = N;
            o.size_ = 0;
        }
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    std::size_t size_ = 0;
    std::size_t cap_ = N;
};

using SharedText = std::shared_ptr<const std::string>;
using SharedArray = std::shared_ptr<const RealBuf>;

// ---------------------------------------------------------------------------
// Curve keys. The angle is compared by bit pattern (0.0 and -0.0 are different
// keys, a NaN angle is a key like any other); texts are shared, so a key is
// cheap to copy into indexes and listings.
struct CurveKey {
    double angle = 0.0;
    SharedText type;
    SharedText polarisation;
};

bool operator==(const CurveKey& a, const CurveKey& b);

// A hasher with a seed of its own, drawn from a process-wide random sequence:
// no caller may rely on the listing order of a map.
struct SeededHash {
    std::uint64_t seed;
    SeededHash();
};

struct CurveKeyHash : SeededHash {
    std::size_t operator()(const CurveKey& k) const;
};

template <class V>
using KeyMap = std::unordered_map<CurveKey, V, CurveKeyHash>;

CurveKey curve_key_from_parts(double angle, std::string type, std::string polarisation);

struct CurveKeyTexts {
    double angle;
    std::string type;
    std::string polarisation;
};
CurveKeyTexts curve_key_texts(const CurveKey& key);

// ---------------------------------------------------------------------------
// A window into a shared immutable sample buffer.
struct CurveSlice {
    SharedArray buffer;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::span<const double> samples() const { return {buffer->data() + offset, length}; }
};

// A fresh shared copy of the given samples, and a slice owning one.
SharedArray share_copy(std::span<const double> values);
CurveSlice slice_copy(std::span<const double> values);

// ---------------------------------------------------------------------------
// Frames: one grid (fixed, read without a lock) and the curves sampled on it.
struct SpectralDataFrame {
    SharedArray wavelength;
    std::uint64_t uid = 0;
    double wl_first = 0.0;
    double wl_last = 0.0;
    mutable std::shared_mutex curves_lock;
    KeyMap<CurveSlice> curves;

    std::span<const double> grid() const { return {wavelength->data(), wavelength->size()}; }
    std::size_t points() const { return wavelength->size(); }
};
using FrameHandle = std::shared_ptr<SpectralDataFrame>;

Result<FrameHandle> new_frame(std::span<const double> grid);
// The same over a grid already copied, which the frame then keeps.
Result<FrameHandle> new_frame(SharedArray grid);
std::vector<CurveKey> frame_keys(const SpectralDataFrame& frame);
std::optional<CurveSlice> frame_lookup(const SpectralDataFrame& frame, const CurveKey& key);
// Whether the key was new in the frame. A given grid must equal the frame's bit
// for bit; the slice must carry one sample per grid point.
Result<bool> frame_set_data(SpectralDataFrame& frame, CurveKey key, CurveSlice slice,
                            std::optional<std::span<const double>> grid);
bool frame_remove(SpectralDataFrame& frame, const CurveKey& key);
std::size_t frame_curve_count(const SpectralDataFrame& frame);

// ---------------------------------------------------------------------------
// Grid digests (XXH3-128, seed 0, over the little-endian float64 bytes). A digest
// only narrows the search: equal digests are always confirmed with same_grid.
struct GridDigest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const GridDigest&) const = default;
};
struct GridDigestHash : SeededHash {
    std::size_t operator()(const GridDigest& d) const;
};

GridDigest grid_digest(std::span<const double> grid);
// Same length and the same bytes (so -0.0 differs from 0.0 and a NaN matches
// only the same NaN).
bool same_grid(std::span<const double> a, std::span<const double> b);

// ---------------------------------------------------------------------------
// Collections: frames indexed by grid and by key.
enum class DisplayUnit : std::uint8_t { NM, RAW };
const char* display_unit_text(DisplayUnit u);

using FrameList = SmallVec<FrameHandle, 2>;

struct OpticalCollection {
    mutable std::shared_mutex frames_lock;
    std::vector<FrameHandle> frames;
    mutable std::shared_mutex spectral_lock;
    DisplayUnit display_spectral = DisplayUnit::NM;
    mutable std::shared_mutex intensity_lock;
    DisplayUnit display_intensity = DisplayUnit::RAW;
    mutable std::shared_mutex grid_lock;
    std::unordered_map<GridDigest, FrameHandle, GridDigestHash> grid_index;
    mutable std::shared_mutex key_lock;
    KeyMap<FrameList> key_index;
};

std::shared_ptr<OpticalCollection> new_optical_collection();

// Stores values under the key in the frame of the grid (made when the grid is
// new) and reports whether a frame was appended. When `generation` is given it
// is raised for every appended frame, also when the values are then refused for
// their length: the frame stays in the store either way.
Result<bool> collection_set_data(OpticalCollection& c, CurveKey key, std::span<const double> values,
                                 std::span<const double> grid,
                                 std::atomic<std::uint64_t>* generation = nullptr);
// The same over buffers the caller copied beforehand (so that it can read its
// source before handing the work to another thread): the curve keeps `values`,
// and a new frame keeps `grid`; nothing is copied again.
Result<bool> collection_set_data(OpticalCollection& c, CurveKey key, SharedArray values, SharedArray grid,
                                 std::atomic<std::uint64_t>* generation = nullptr);
std::size_t index_key_frame(OpticalCollection& c, const CurveKey& key,
                            std::span<const FrameHandle> frames);
std::vector<FrameHandle> collection_frames(const OpticalCollection& c);
std::size_t collection_frame_count(const OpticalCollection& c);
std::optional<FrameHandle> collection_frame(const OpticalCollection& c, std::size_t index);
std::vector<CurveKey> collection_keys(const OpticalCollection& c);
std::size_t collection_key_count(const OpticalCollection& c);
bool collection_contains(const OpticalCollection& c, const CurveKey& key);
std::optional<FrameList> collection_frames_for_key(const OpticalCollection& c, const CurveKey& key);
// For callers already holding key_lock.
const FrameList* frames_of_key(const KeyMap<FrameList>& key_index, const CurveKey& key);

struct ConvertedCurves {
    std::vector<RealBuf> values;
    std::vector<RealBuf> grids;
};
std::optional<ConvertedCurves> collection_get_converted(const OpticalCollection& c, const CurveKey& key);

DisplayUnit get_display_spectral(const OpticalCollection& c);
DisplayUnit get_display_intensity(const OpticalCollection& c);
Status set_display_spectral(OpticalCollection& c, std::string_view unit);
Status set_display_intensity(OpticalCollection& c, std::string_view unit);

// ---------------------------------------------------------------------------
// Distribution plans: where each frame's wavelengths sit in a supplied grid.
struct PlanEntry {
    FrameHandle frame;
    bool run = true;               // positions start..end, else `positions`
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::size_t> positions;
    std::size_t count() const { return run ? end - start : positions.size(); }
};
using PlanEntries = std::shared_ptr<const std::vector<PlanEntry>>;

struct DistributionPlan {
    SharedArray grid;
    std::uint64_t generation = 0;
    PlanEntries entries;
};

// Least-recently-used map from grid digest to plan, with a fixed capacity (at
// least 1). Not locked itself: the weaver store wraps it in a lock.
class PlanLru {
public:
    explicit PlanLru(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return order_.size(); }
    using Item = std::pair<GridDigest, DistributionPlan>;
    // Marks a hit most recently used and returns it.
    DistributionPlan* find(const GridDigest& d);
    // A look without marking anything used.
    const DistributionPlan* peek(const GridDigest& d) const;
    const Item* most_recent() const { return order_.empty() ? nullptr : &order_.front(); }
    void erase(const GridDigest& d);
    // Inserts as most recently used: replaces a plan under the same digest, or
    // evicts the least recently used one when full.
    void insert(const GridDigest& d, DistributionPlan plan);
    void clear();
    // Digests from most to least recently used.
    std::vector<GridDigest> digests() const;

private:
    std::size_t capacity_;
    std::list<Item> order_;  // front = most recently used
    std::unordered_map<GridDigest, std::list<Item>::iterator, GridDigestHash> index_;
};

// ---------------------------------------------------------------------------
// The weaver store: a collection, the plan cache, and a generation counter
// raised for every frame appended, so that a cached plan never outlives the
// frame list it was built from.
struct WeaverStore {
    explicit WeaverStore(std::size_t cache_size) : plan_cache(cache_size) {}
    OpticalCollection collection;
    mutable std::shared_mutex plan_lock;
    PlanLru plan_cache;
    std::atomic<std::uint64_t> generation{0};
};
using WeaverHandle = std::shared_ptr<WeaverStore>;

WeaverHandle new_weaver_store(std::uint64_t cache_size);
// A frame outside the grid index: two calls with one grid make two frames.
Result<FrameHandle> append_frame(WeaverStore& store, std::span<const double> grid);
Result<FrameHandle> append_frame(WeaverStore& store, SharedArray grid);
// collection_set_data on the store's collection, raising the generation.
Result<bool> weaver_set_data(WeaverStore& store, CurveKey key, std::span<const double> values,
                             std::span<const double> grid);
Result<bool> weaver_set_data(WeaverStore& store, CurveKey key, SharedArray values, SharedArray grid);

struct WovenSpectrum {
    RealBuf grid;
    RealBuf values;
};
// Fragments of the key's curve, ordered by the first wavelength of their frames
// and concatenated whole. "Key not found." when the key index lacks the key.
Result<WovenSpectrum> weave_key(const WeaverStore& store, const CurveKey& key);
// The same weave over a frame list the caller took from the key index (so that
// several keys can be woven from one state of the index).
WovenSpectrum weave_frames(std::span<const FrameHandle> frames, const CurveKey& key);

struct WovenGroup {
    RealBuf grid;
    std::vector<std::pair<CurveKey, RealBuf>> curves;
};
// Every key woven, grouped by woven grid; keys that weave to nothing are left out.
std::vector<WovenGroup> weave_all(const WeaverStore& store);

PlanEntries plan_for_grid(WeaverStore& store, std::span<const double> grid);
Result<std::size_t> unweave_curve(WeaverStore& store, const CurveKey& key, std::span<const double> grid,
                                  std::span<const double> values);
using CurveBatch = KeyMap<std::span<const double>>;
Result<std::size_t> unweave_batch(WeaverStore& store, std::span<const double> grid, const CurveBatch& batch);
void invalidate_plans(WeaverStore& store);

// Curves x frames from which a batch is written on the thread pool.
inline constexpr std::size_t kUnweaveParallelWork = 8192;

// ---------------------------------------------------------------------------
// Targets.
enum class TargetKind : std::uint8_t { E = 0, A = 1, B = 2, R = 3, C = 4 };
enum class NormMode : std::uint8_t { Linear = 0, Log = 1, Phase = 2, Complex = 3 };

char target_kind_letter(TargetKind k);
const char* norm_mode_text(NormMode m);

struct TargetEntry {
    SharedArray targets;
    SharedArray tolerances;
    SharedArray band;
    TargetKind kind = TargetKind::E;
    NormMode mode = NormMode::Linear;
    double norm_factor = 1.0;
    double weight = 1.0;
    std::optional<double> count_norm;
    bool integral = false;
};

struct TargetStore {
    WeaverHandle store;
    mutable std::shared_mutex entry_lock;
    std::unordered_map<std::uint64_t, KeyMap<TargetEntry>> entry_map;
    double tolerance_floor = 1e-12;
};
using TargetHandle = std::shared_ptr<TargetStore>;

// The floor must be a positive number: a zero or NaN floor would let a zero
// tolerance through and make every merit of that point infinite or NaN.
Result<TargetHandle> new_target_weaver(std::uint64_t cache_size, double tolerance_floor);

struct ResolvedNorm {
    NormMode mode;
    double norm_factor;
};
ResolvedNorm resolve_norm_mode(std::span<const double> values, std::string_view mode_text);

void ingest_target_entry(TargetStore& tw, std::uint64_t frame_uid, CurveKey key, std::span<const double> values,
                         std::span<const double> tolerances, TargetKind kind, NormMode mode, double norm_factor,
                         std::span<const double> band, double weight, bool normalize_count, double count,
                         bool integral);

// Argument checks of the add methods, split around the array reads the caller
// does between them.
Result<TargetKind> check_target_options(std::string_view kind, double weight, bool normalize_count, bool integral);
Status check_spectral_shapes(std::size_t wavelengths, std::size_t values, std::size_t tolerances,
                             std::optional<std::size_t> band);
Status check_angular_shapes(std::size_t angles, std::size_t values, std::size_t tolerances,
                            std::optional<std::size_t> band);

struct TargetOptions {
    TargetKind kind = TargetKind::E;
    double weight = 1.0;
    bool normalize_count = false;
    bool integral = false;
};

// The arrays of a spectral target copied beforehand: the new frame keeps the
// wavelengths and its curve the raw values; the entry floors the tolerances and
// converts the band in their own buffers. Nothing is copied again.
struct SpectralTargetArrays {
    SharedArray wavelengths;
    SharedArray values;
    RealBuf tolerances;
    std::optional<RealBuf> band;
};
Status store_spectral_target(TargetStore& tw, SpectralTargetArrays arrays, CurveKey key, std::string_view norm_mode,
                             const TargetOptions& opt);
Status store_angular_target(TargetStore& tw, double wavelength, std::span<const double> angles,
                            std::span<const double> values, std::span<const double> tolerances,
                            std::optional<std::span<const double>> band, const std::string& polarization,
                            const std::string& spectral, ResolvedNorm norm, const TargetOptions& opt);

// Calls visit(frame uid, frame grid, key, entry) for every entry: frames in
// insertion order, keys in the frame's listing order. The entry map's read lock
// is held for the whole walk.
void walk_target_entries(const TargetStore& tw,
                         const std::function<void(std::uint64_t, const SharedArray&, const CurveKey&,
                                                  const TargetEntry&)>& visit);

// ---------------------------------------------------------------------------
// Merit of simulated curves against the targets.
double score_target_entry(std::span<const double> target_grid, const TargetEntry& entry,
                          std::span<const double> woven_grid, std::span<const double> woven_values);
double calculate_merit(const WeaverStore& sim, const TargetStore& targets, double missing_penalty);

}  // namespace corlith::spectralweave
