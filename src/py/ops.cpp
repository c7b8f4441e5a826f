// The training-operator functions: straight-through, LSQ and FSQ quantizers and the scaled
// ternary conv1d, forward and backward, over plain Python lists. Each call converts its
// arguments, checks the configuration and the lengths, runs one kernel on the calling
// thread with the interpreter lock held, and returns new lists.
//
// `_train_op_dlpack` runs the same nine calls (same parsing, checks, errors and kernels) but
// hands each result over as a DLPack capsule: the autograd layer wraps those as tensors,
// where a list would cost a Python float per value and another pass to pack it back.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/checked.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"
#include "train/conv1d.hpp"
#include "train/fsq.hpp"
#include "train/ste.hpp"
#include "platform/message_table.hpp"

namespace quarvel::py {

using u64 = std::uint64_t;

// ---------------------------------------------------------------------------------------
// Errors of the operators' argument checks, all raised as ValueError (py/boundary.hpp's
// table names the type, so it lives outside this file's anonymous namespace).

struct [[nodiscard]] OpsError {
  enum class Kind : std::uint8_t {
    AbsMeanShape, SteShape, SteVjpShape, LsqShape, LsqVjpShape, UnknownBound, LevelsPerChannel,
    LevelTooSmall, FsqShape, UnknownSte, FsqVjpShape, ConvParameters, ConvGroups, ConvWidth, ConvShape,
    ConvVjpShape, UnknownOperator, ScalesTooLarge, ConvOutputTooLarge, ConvPatchTooLarge,
  };
  Kind kind;
  std::string text;                 // UnknownBound, UnknownSte, UnknownOperator: the text as given
  std::array<u64, 3> got{};         // FsqShape, ConvShape
  std::array<std::string, 3> expected;  // FsqShape, ConvShape; the sizes of the *TooLarge kinds: exact, even past 64 bits

  static OpsError plain(Kind kind) { return {kind, {}, {}, {}}; }
  static OpsError unknown_bound(std::string_view text) { return {Kind::UnknownBound, std::string(text), {}, {}}; }
  static OpsError unknown_ste(std::string_view text) { return {Kind::UnknownSte, std::string(text), {}, {}}; }
  static OpsError unknown_operator(std::string_view text) { return {Kind::UnknownOperator, std::string(text), {}, {}}; }
  static OpsError fsq_shape(u64 x, std::string expected) { return {Kind::FsqShape, {}, {x}, {std::move(expected)}}; }
  static OpsError conv_shape(std::array<u64, 3> got, std::array<std::string, 3> expected) {
    return {Kind::ConvShape, {}, got, std::move(expected)};
  }
  // A result or a work buffer no memory of this machine can hold, its sizes as the message prints them.
  static OpsError too_large(Kind kind, std::array<std::string, 3> sizes) { return {kind, {}, {}, std::move(sizes)}; }
  std::string message() const;
};

constexpr std::string_view kOpsMessages[] = {
    "wf length must be rows*cols",
    "shape mismatch (wf=rows*cols, s_q=rows)",
    "shape mismatch",
    "shape mismatch (wf=rows*cols, alpha=rows)",
    "shape mismatch",
    "unknown FSQ bound {} (want \"tanh\" or \"clamp\")",
    "levels must have one entry per channel",
    "every FSQ level L must be >= 2",
    "fsq shape mismatch: x={} (expected {})",
    "unknown FSQ STE {} (want \"hard\", \"soft\", or \"stochastic\")",
    "fsq_vjp shape mismatch",
    "groups/k/stride/dilation must be >= 1",
    "c_in and c_out must both be divisible by groups",
    "kernel (with dilation) is wider than the padded input (l_out == 0)",
    "conv1d shape mismatch: x={}, w={}, scale={} (expected x={}, w={}, scale={})",
    "conv1d_vjp shape mismatch (x/w/scale/grad_out inconsistent with geometry)",
    "unknown training operator {}",
    "rows {} is too large: one scale per row would not fit in memory",
    "conv1d output of {} values (batch*c_out*l_out, l_out {} from pad_left + l_in + pad_right = {}) would not fit "
    "in memory",
    "conv1d patch of {} values (l_out*(c_in/groups)*k, l_out {}) would not fit in memory",
};
static_assert(message_table_covers<OpsError::Kind>(kOpsMessages));

std::string OpsError::message() const {
  const std::string_view pattern = message_row(kOpsMessages, kind);
  switch (kind) {
    case Kind::UnknownBound:
    case Kind::UnknownSte:
    case Kind::UnknownOperator: return format_message(pattern, debug_quote(text));
    case Kind::FsqShape: return format_message(pattern, got[0], expected[0]);
    case Kind::ConvShape:
      return format_message(pattern, got[0], got[1], got[2], expected[0], expected[1], expected[2]);
    case Kind::ScalesTooLarge:
    case Kind::ConvOutputTooLarge:
    case Kind::ConvPatchTooLarge: return format_message(pattern, expected[0], expected[1], expected[2]);
    default: return std::string(pattern);
  }
}

namespace {

using train::Conv1dConfig;
using train::fsq::FsqBound;
using train::fsq::FsqConfig;
using train::fsq::FsqSte;

// ---------------------------------------------------------------------------------------
// Products of counts. A product that passes 64 bits matches no length; messages still
// print its exact value.

std::optional<u64> checked_product(std::initializer_list<u64> factors) {
  u64 out = 1;
  for (u64 f : factors) {
    if (!checked_mul_into(out, f)) {
      // A zero factor later on still makes the product representable.
      for (u64 g : factors) {
        if (g == 0) return 0;
      }
      return std::nullopt;
    }
  }
  return out;
}

// The product in decimal, exact at any size (base-10^9 limbs); a factor may pass 64 bits
// (an exact l_out), never 96.
std::string exact_product(std::initializer_list<unsigned __int128> factors) {
  constexpr std::uint32_t kBase = 1'000'000'000;
  std::vector<std::uint32_t> limbs{1};
  for (const unsigned __int128 f : factors) {
    unsigned __int128 carry = 0;
    for (std::uint32_t& limb : limbs) {
      const unsigned __int128 cur = static_cast<unsigned __int128>(limb) * f + carry;
      limb = static_cast<std::uint32_t>(cur % kBase);
      carry = cur / kBase;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  std::string out = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

bool length_is(std::size_t len, std::initializer_list<u64> factors) {
  const auto want = checked_product(factors);
  return want && *want == len;
}

// A result is returned as a list, so a count no list can hold can never be produced.
bool fits_a_list(u64 count) { return count <= static_cast<u64>(PY_SSIZE_T_MAX) / sizeof(PyObject*); }

// Whether `count` values of `bytes_per_value` each fit in the machine's physical memory.
// Work that needs more is refused before it starts: its allocations could still succeed,
// memory being committed only as it is touched, and the process would then be killed page
// by page instead of told.
bool fits_in_memory(u64 count, u64 bytes_per_value) {
  static const u64 physical = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const auto bytes = checked_mul<u64>(pages, page_size);
    if (pages <= 0 || page_size <= 0 || !bytes) return ~u64{0};
    return *bytes;
  }();
  return count <= physical / bytes_per_value;
}

// A result value costs its native f32, its list slot and its Python float object.
constexpr u64 kResultValueBytes = sizeof(float) + sizeof(PyObject*) + 24;

bool result_fits(u64 count) { return fits_a_list(count) && fits_in_memory(count, kResultValueBytes); }

// ---------------------------------------------------------------------------------------
// Results: lists of floats, or tuples of them; or, for the autograd layer, a tuple of one
// flat float32 capsule per result.

enum class ResultForm : std::uint8_t { Lists, Capsules };

PyObject* capsule_of(std::vector<float> values) {
  const std::vector<u64> shape{values.size()};
  return export_array(shape, std::move(values), "training operator result");
}

template <std::size_t N>
PyObject* to_tuple(std::array<std::vector<float>, N> parts, ResultForm form = ResultForm::Lists) {
  Ref tuple(PyTuple_New(N));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = form == ResultForm::Lists ? float_list(parts[i]) : capsule_of(std::move(parts[i]));
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// A single result: a list, or a one-capsule tuple so that every capsule call answers alike.
PyObject* one_result(std::vector<float> values, ResultForm form) {
  if (form == ResultForm::Lists) return float_list(values);
  return to_tuple(std::array<std::vector<float>, 1>{std::move(values)}, form);
}

// ---------------------------------------------------------------------------------------
// The shared parsing steps.

Result<FsqConfig, OpsError> fsq_cfg(std::vector<std::uint32_t> levels, u64 channels, u64 len,
                                    std::string_view bound) {
  FsqBound b;
  if (bound == "tanh") {
    b = FsqBound::Tanh;
  } else if (bound == "clamp") {
    b = FsqBound::Clamp;
  } else {
    return unexpected(OpsError::unknown_bound(bound));
  }
  if (levels.size() != channels) return unexpected(OpsError::plain(OpsError::Kind::LevelsPerChannel));
  for (std::uint32_t level : levels) {
    if (level < 2) return unexpected(OpsError::plain(OpsError::Kind::LevelTooSmall));
  }
  return FsqConfig{std::move(levels), channels, len, b};
}

Result<FsqSte, OpsError> parse_ste(std::string_view kind, u64 seed, float alpha) {
  if (kind == "hard") return FsqSte{FsqSte::Hard{}};
  if (kind == "soft") return FsqSte{FsqSte::Soft{alpha}};
  if (kind == "stochastic") return FsqSte{FsqSte::Stochastic{seed}};
  return unexpected(OpsError::unknown_ste(kind));
}

Result<Conv1dConfig, OpsError> conv_cfg(const std::array<u64, 10>& v) {
  const Conv1dConfig c{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
  if (c.k == 0 || c.stride == 0 || c.dilation == 0 || c.groups == 0)
    return unexpected(OpsError::plain(OpsError::Kind::ConvParameters));
  if (c.c_in % c.groups != 0 || c.c_out % c.groups != 0)
    return unexpected(OpsError::plain(OpsError::Kind::ConvGroups));
  // padded() and span() are exact, so huge paddings or dilations cannot wrap past the check.
  if (c.padded() < c.span()) return unexpected(OpsError::plain(OpsError::Kind::ConvWidth));
  return c;
}

// batch · c_out · l_out, where l_out itself may pass 64 bits.
std::optional<u64> output_len(const Conv1dConfig& c) {
  const auto rows = checked_product({c.batch, c.c_out});
  if (!rows) return std::nullopt;
  if (*rows == 0) return 0;
  const auto l_out = c.l_out_exact();
  if (l_out > ~u64{0}) return std::nullopt;
  return checked_product({*rows, static_cast<u64>(l_out)});
}

OpsError conv_shape_error(const Conv1dConfig& c, std::size_t x, std::size_t w, std::size_t scale) {
  return OpsError::conv_shape({x, w, scale}, {exact_product({c.batch, c.c_in, c.l_in}),
                                              exact_product({c.c_out, c.c_in / c.groups, c.k}),
                                              std::to_string(c.c_out)});
}

bool conv_lengths_match(const Conv1dConfig& c, std::size_t x, std::size_t w, std::size_t scale) {
  return length_is(x, {c.batch, c.c_in, c.l_in}) && length_is(w, {c.c_out, c.c_in / c.groups, c.k}) &&
         scale == c.c_out;
}

std::string exact_text(unsigned __int128 value) { return fmt::format("{}", value); }

// The output must fit a list in memory: a geometry that asks for more (a padding of billions
// around a short input, or past 64 bits) is refused before anything is allocated.
std::optional<OpsError> output_too_large(const Conv1dConfig& c, std::optional<u64> y_len) {
  if (y_len && result_fits(*y_len)) return std::nullopt;
  return OpsError::too_large(OpsError::Kind::ConvOutputTooLarge,
                             {exact_product({c.batch, c.c_out, c.l_out_exact()}), exact_text(c.l_out_exact()),
                              exact_text(c.padded())});
}

// The patch of one (batch item, group) pair must be addressable, and fit in memory,
// whenever one is built.
std::optional<OpsError> patch_too_large(const Conv1dConfig& c) {
  if (c.batch == 0 || c.c_out == 0) return std::nullopt;
  const auto patch = checked_product({c.l_out(), c.patch_width()});
  // The backward holds the patch and its gradient at once.
  if (patch && fits_a_list(*patch) && fits_in_memory(*patch, 2 * sizeof(float))) return std::nullopt;
  return OpsError::too_large(OpsError::Kind::ConvPatchTooLarge,
                             {exact_product({c.l_out(), c.cin_g(), c.k}), exact_text(c.l_out_exact()), {}});
}

// ---------------------------------------------------------------------------------------
// The nine functions.

PyObject* ste_absmean_scale_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"wf", "rows", "cols", nullptr};
    Arguments a(kw);
    std::vector<float> wf;
    u64 rows = 0, cols = 0;
    if (!a.parse(args, kwargs, "OOO:ste_absmean_scale") || !a.get(0, wf, extract_f32_vec) ||
        !a.get(1, rows, extract_u64) || !a.get(2, cols, extract_u64))
      return nullptr;
    if (!length_is(wf.size(), {rows, cols})) return raise_error(OpsError::plain(OpsError::Kind::AbsMeanShape));
    if (!result_fits(rows)) return raise_error(OpsError::too_large(OpsError::Kind::ScalesTooLarge, {std::to_string(rows)}));
    return one_result(train::ste::absmean_scale(wf, rows, cols), form);
  });
}

// wf, a per-row vector and two counts, the shared head of the four weight quantizers.
struct RowArgs {
  std::vector<float> wf;
  std::vector<float> per_row;
  u64 rows = 0;
  u64 cols = 0;
  std::vector<float> grad;
};

// Parses and converts (wf, <per_row>, rows, cols[, grad_out]).
template <std::size_t M>
bool convert_rows(PyObject* args, PyObject* kwargs, const char* format, const char* const (&names)[M], RowArgs& out) {
  Arguments a(names);
  if (!a.parse(args, kwargs, format) || !a.get(0, out.wf, extract_f32_vec) ||
      !a.get(1, out.per_row, extract_f32_vec) || !a.get(2, out.rows, extract_u64) || !a.get(3, out.cols, extract_u64))
    return false;
  return M < 6 || a.get(4, out.grad, extract_f32_vec);
}

bool rows_match(const RowArgs& r) {
  return length_is(r.wf.size(), {r.rows, r.cols}) && r.per_row.size() == r.rows;
}

PyObject* ste_quantize_forward_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"wf", "s_q", "rows", "cols", nullptr};
    RowArgs r;
    if (!convert_rows(args, kwargs, "OOOO:ste_quantize_forward", kw, r)) return nullptr;
    if (!rows_match(r)) return raise_error(OpsError::plain(OpsError::Kind::SteShape));
    return one_result(train::ste::quantize_forward(r.wf, r.per_row, r.rows, r.cols), form);
  });
}

PyObject* ste_quantize_vjp_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"wf", "s_q", "rows", "cols", "grad_out", nullptr};
    RowArgs r;
    if (!convert_rows(args, kwargs, "OOOOO:ste_quantize_vjp", kw, r)) return nullptr;
    if (!rows_match(r) || r.grad.size() != r.wf.size())
      return raise_error(OpsError::plain(OpsError::Kind::SteVjpShape));
    // The scale's gradient is zero by construction and is not returned.
    return one_result(std::move(train::ste::quantize_vjp(r.wf, r.per_row, r.rows, r.cols, r.grad)[0]), form);
  });
}

PyObject* lsq_forward_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"wf", "alpha", "rows", "cols", nullptr};
    RowArgs r;
    if (!convert_rows(args, kwargs, "OOOO:lsq_forward", kw, r)) return nullptr;
    if (!rows_match(r)) return raise_error(OpsError::plain(OpsError::Kind::LsqShape));
    return one_result(train::ste::lsq_forward(r.wf, r.per_row, r.rows, r.cols), form);
  });
}

PyObject* lsq_vjp_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"wf", "alpha", "rows", "cols", "grad_out", nullptr};
    RowArgs r;
    if (!convert_rows(args, kwargs, "OOOOO:lsq_vjp", kw, r)) return nullptr;
    if (!rows_match(r) || r.grad.size() != r.wf.size())
      return raise_error(OpsError::plain(OpsError::Kind::LsqVjpShape));
    return to_tuple(train::ste::lsq_vjp(r.wf, r.per_row, r.rows, r.cols, r.grad), form);
  });
}

PyObject* fsq_forward_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"x", "channels", "len", "levels", "bound", "ste_kind", "alpha", "seed", nullptr};
    Arguments a(kw);
    std::vector<float> x;
    u64 channels = 0, len = 0, seed = 0;
    std::vector<std::uint32_t> levels;
    std::string bound, ste_kind;
    double alpha = 0.0;
    if (!a.parse(args, kwargs, "OOOOOOOO:fsq_forward") || !a.get(0, x, extract_f32_vec) ||
        !a.get(1, channels, extract_u64) || !a.get(2, len, extract_u64) || !a.get(3, levels, extract_u32_vec) ||
        !a.get(4, bound, extract_str) || !a.get(5, ste_kind, extract_str) || !a.get(6, alpha, extract_f64) ||
        !a.get(7, seed, extract_u64))
      return nullptr;
    auto config = fsq_cfg(std::move(levels), channels, len, bound);
    if (!config) return raise_error(config.error());
    if (!length_is(x.size(), {channels, len}))
      return raise_error(OpsError::fsq_shape(x.size(), exact_product({channels, len})));
    auto ste = parse_ste(ste_kind, seed, static_cast<float>(alpha));
    if (!ste) return raise_error(ste.error());
    return one_result(train::fsq::forward(x, *config, *ste), form);
  });
}

PyObject* fsq_vjp_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"x", "grad_out", "channels", "len", "levels", "bound", "ste_kind", "alpha",
                                     nullptr};
    Arguments a(kw);
    std::vector<float> x, grad;
    u64 channels = 0, len = 0;
    std::vector<std::uint32_t> levels;
    std::string bound, ste_kind;
    double alpha = 0.0;
    if (!a.parse(args, kwargs, "OOOOOOOO:fsq_vjp") || !a.get(0, x, extract_f32_vec) ||
        !a.get(1, grad, extract_f32_vec) || !a.get(2, channels, extract_u64) || !a.get(3, len, extract_u64) ||
        !a.get(4, levels, extract_u32_vec) || !a.get(5, bound, extract_str) || !a.get(6, ste_kind, extract_str) ||
        !a.get(7, alpha, extract_f64))
      return nullptr;
    auto config = fsq_cfg(std::move(levels), channels, len, bound);
    if (!config) return raise_error(config.error());
    if (!length_is(x.size(), {channels, len}) || grad.size() != x.size())
      return raise_error(OpsError::plain(OpsError::Kind::FsqVjpShape));
    // The backward has no draw of its own: stochastic takes the hard gradient.
    auto ste = parse_ste(ste_kind, 0, static_cast<float>(alpha));
    if (!ste) return raise_error(ste.error());
    return one_result(std::move(train::fsq::vjp(x, *config, *ste, grad)[0]), form);
  });
}

// The ten counts of the geometry, which end the conv1d signatures from argument `first` on.
template <std::size_t M>
bool convert_geometry(const Arguments<M>& a, std::size_t first, std::array<u64, 10>& out) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (!a.get(first + i, out[i], extract_u64)) return false;
  }
  return true;
}

PyObject* conv1d_forward_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"x",        "w",         "scale",     "batch",  "c_in",
                                     "c_out",    "l_in",      "k",         "stride", "dilation",
                                     "pad_left", "pad_right", "groups",    nullptr};
    Arguments a(kw);
    std::vector<float> x, w, scale;
    std::array<u64, 10> geometry{};
    if (!a.parse(args, kwargs, "OOOOOOOOOOOOO:conv1d_forward") || !a.get(0, x, extract_f32_vec) ||
        !a.get(1, w, extract_f32_vec) || !a.get(2, scale, extract_f32_vec) || !convert_geometry(a, 3, geometry))
      return nullptr;
    auto config = conv_cfg(geometry);
    if (!config) return raise_error(config.error());
    if (!conv_lengths_match(*config, x.size(), w.size(), scale.size()))
      return raise_error(conv_shape_error(*config, x.size(), w.size(), scale.size()));
    if (auto refused = output_too_large(*config, output_len(*config))) return raise_error(*refused);
    if (auto refused = patch_too_large(*config)) return raise_error(*refused);
    return one_result(train::conv1d::forward(x, w, scale, *config), form);
  });
}

PyObject* conv1d_vjp_as(PyObject* args, PyObject* kwargs, ResultForm form) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"x",      "w",        "scale",    "grad_out",  "batch",  "c_in",
                                     "c_out",  "l_in",     "k",        "stride",    "dilation",
                                     "pad_left", "pad_right", "groups", nullptr};
    Arguments a(kw);
    std::vector<float> x, w, scale, grad;
    std::array<u64, 10> geometry{};
    if (!a.parse(args, kwargs, "OOOOOOOOOOOOOO:conv1d_vjp") || !a.get(0, x, extract_f32_vec) ||
        !a.get(1, w, extract_f32_vec) || !a.get(2, scale, extract_f32_vec) || !a.get(3, grad, extract_f32_vec) ||
        !convert_geometry(a, 4, geometry))
      return nullptr;
    auto config = conv_cfg(geometry);
    if (!config) return raise_error(config.error());
    const auto y_len = output_len(*config);
    if (!conv_lengths_match(*config, x.size(), w.size(), scale.size()) || !y_len || *y_len != grad.size())
      return raise_error(OpsError::plain(OpsError::Kind::ConvVjpShape));
    if (auto refused = patch_too_large(*config)) return raise_error(*refused);
    return to_tuple(train::conv1d::vjp(x, w, scale, *config, grad), form);
  });
}

// The public functions answer with lists.
template <PyObject* (*Run)(PyObject*, PyObject*, ResultForm)>
PyObject* as_lists(PyObject*, PyObject* args, PyObject* kwargs) {
  return Run(args, kwargs, ResultForm::Lists);
}

template <PyObject* (*Run)(PyObject*, PyObject*, ResultForm)>
PyCFunction list_function() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&as_lists<Run>));
}

// (op, args): the public function named `op` called with the tuple `args`, answering with
// capsules. Its errors are that function's own, so the autograd layer raises what a direct
// call would.
struct TrainOp {
  std::string_view name;
  PyObject* (*run)(PyObject* args, PyObject* kwargs, ResultForm form);
};

constexpr TrainOp kTrainOps[] = {
    {"ste_absmean_scale", &ste_absmean_scale_as}, {"ste_quantize_forward", &ste_quantize_forward_as},
    {"ste_quantize_vjp", &ste_quantize_vjp_as},   {"lsq_forward", &lsq_forward_as},
    {"lsq_vjp", &lsq_vjp_as},                     {"fsq_forward", &fsq_forward_as},
    {"fsq_vjp", &fsq_vjp_as},                     {"conv1d_forward", &conv1d_forward_as},
    {"conv1d_vjp", &conv1d_vjp_as},
};

PyObject* train_op_dlpack(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kw[] = {"op", "args", nullptr};
    Arguments a(kw);
    std::string op;
    if (!a.parse(args, kwargs, "OO:_train_op_dlpack") || !a.get(0, op, extract_str)) return nullptr;
    PyObject* call_args = a[1];
    if (!PyTuple_Check(call_args)) {
      PyErr_SetString(PyExc_TypeError, "_train_op_dlpack: args must be a tuple");
      return nullptr;
    }
    for (const TrainOp& entry : kTrainOps) {
      if (entry.name == op) return entry.run(call_args, nullptr, ResultForm::Capsules);
    }
    return raise_error(OpsError::unknown_operator(op));
  });
}

}  // namespace

PyMethodDef kSteAbsmeanScaleDef = {
    "ste_absmean_scale", list_function<&ste_absmean_scale_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "ste_absmean_scale(wf, rows, cols)\n--\n\n"
    "Per-row AbsMean quantizer scale for `[rows, cols]` latent weights (the ternary conv weight is\n"
    "reshaped `[C_out, (C_in/groups)·K]`, so this is the per-output-channel scale)."};

PyMethodDef kSteQuantizeForwardDef = {
    "ste_quantize_forward", list_function<&ste_quantize_forward_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "ste_quantize_forward(wf, s_q, rows, cols)\n--\n\n"
    "STE forward: `trit = round(clamp(Wf/s_q, -1, 1))` in `{-1,0,+1}` (the quantized weight before scale)."};

PyMethodDef kSteQuantizeVjpDef = {
    "ste_quantize_vjp", list_function<&ste_quantize_vjp_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "ste_quantize_vjp(wf, s_q, rows, cols, grad_out)\n--\n\n"
    "STE backward: `gWf = grad/s_q` masked to `|Wf/s_q| < 1` (stop-gradient on the scale)."};

PyMethodDef kLsqForwardDef = {
    "lsq_forward", list_function<&lsq_forward_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "lsq_forward(wf, alpha, rows, cols)\n--\n\n"
    "LSQ forward: `q = round(clamp(Wf/α, -1, 1))·α` with a **learned** per-row step size `alpha:[rows]`."};

PyMethodDef kLsqVjpDef = {
    "lsq_vjp", list_function<&lsq_vjp_as>(), METH_VARARGS | METH_KEYWORDS,
    "lsq_vjp(wf, alpha, rows, cols, grad_out)\n--\n\n"
    "LSQ backward: returns `(gWf, gAlpha)` — the STE weight gradient and the LSQ step-size estimator."};

PyMethodDef kFsqForwardDef = {
    "fsq_forward", list_function<&fsq_forward_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "fsq_forward(x, channels, len, levels, bound, ste_kind, alpha, seed)\n--\n\n"
    "FSQ forward: round each channel of `x:[channels·len]` to its `L`-level grid. `ste_kind` is\n"
    "`\"hard\"`/`\"soft\"`/`\"stochastic\"`; `bound` is `\"tanh\"`/`\"clamp\"`."};

PyMethodDef kFsqVjpDef = {
    "fsq_vjp", list_function<&fsq_vjp_as>(), METH_VARARGS | METH_KEYWORDS,
    "fsq_vjp(x, grad_out, channels, len, levels, bound, ste_kind, alpha)\n--\n\n"
    "FSQ backward `gX`. `ste_kind` selects the straight-through estimator (`stochastic` uses the hard\n"
    "gradient); `alpha` is the soft-round annealing coefficient."};

PyMethodDef kConv1dForwardDef = {
    "conv1d_forward", list_function<&conv1d_forward_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "conv1d_forward(x, w, scale, batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups)\n"
    "--\n\n"
    "Ternary Conv1d forward `Y[B,C_out,L_out] = scale ⊙ conv1d(X, W)`, flat row-major buffers.\n"
    "`x:[B·C_in·L_in]`, `w:[C_out·(C_in/groups)·K]`, `scale:[C_out]`. Returns `[B·C_out·L_out]`."};

PyMethodDef kConv1dVjpDef = {
    "conv1d_vjp", list_function<&conv1d_vjp_as>(),
    METH_VARARGS | METH_KEYWORDS,
    "conv1d_vjp(x, w, scale, grad_out, batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, "
    "groups)\n--\n\n"
    "Ternary Conv1d backward. Returns `(gX, gW, gScale)` (same shapes as `x`, `w`, `scale`)."};

PyMethodDef kTrainOpDlpackDef = {
    "_train_op_dlpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_op_dlpack)),
    METH_VARARGS | METH_KEYWORDS,
    "_train_op_dlpack(op, args)\n--\n\n"
    "Calls the training operator named `op` with the positional arguments `args`, as the public\n"
    "function would, and returns a tuple of its results as DLPack capsules of flat float32 arrays."};

}  // namespace quarvel::py
