// Constant folding: the shape arithmetic exporters emit (Shape, Gather, Unsqueeze, Concat,
// Slice, Cast, arithmetic on integers, comparisons, Where, Expand, Range, ScatterND,
// ConstantOfShape, Constant) and element-wise math on constant parameters is evaluated at build
// whenever its inputs are known, so only tensor operators reach a lowering.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "container.h"
#include "error.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {
namespace {

using ir::Constant;
using ir::Shape;

// Decides whether Div truncates and refuses a zero divisor, and whether Cast drops the fraction.
// BOOL is not counted as an integer, so Cast tests for it separately.
bool is_integer(int32_t type) {
  return type == onnx::TensorProto::INT64 || type == onnx::TensorProto::INT32 || type == onnx::TensorProto::INT8 ||
         type == onnx::TensorProto::UINT8;
}

// An empty shape is a scalar and counts 1; a dimension of 0 makes the count 0. Dimensions are
// multiplied as unsigned values without an overflow check, so size limits are tested through
// ir::checked_count.
size_t count_of(const Shape& s) {
  size_t n = 1;
  for (int64_t d : s) n *= static_cast<size_t>(d);
  return n;
}

// Values of `c` as integers (axes, indices, shapes).
std::vector<int64_t> ints_of(const Constant& c) {
  std::vector<int64_t> v;
  for (float f : c.data) v.push_back(ir::saturated_index(f));
  return v;
}

// The result has rank 1 even for one value, and an empty list gives shape {0}. Elements are stored
// as floats whatever the type field says, which is why ints_of converts them back.
Constant ints_constant(const std::vector<int64_t>& v) {
  Constant c;
  c.type = onnx::TensorProto::INT64;
  c.shape = {static_cast<int64_t>(v.size())};
  for (int64_t x : v) c.data.push_back(static_cast<float>(x));
  return c;
}

// Largest tensor the folder builds (values of shape arithmetic are tiny; larger ones are
// constants of the network built by ConstantOfShape or broadcasts).
constexpr int64_t kMaxFolded = int64_t{1} << 26;

// Wraps a negative axis once, in place: with rank 4, -1 becomes 3 and -5 becomes -1, which is
// refused. With rank 0 no axis is accepted.
bool normalise_axis(int64_t* axis, int64_t rank) {
  if (*axis < 0) *axis += rank;
  return *axis >= 0 && *axis < rank;
}

// Axes of Squeeze/Unsqueeze: an attribute before opset 13, the second input from 13 on.
bool axes_of(const ir::Node& n, int opset, const std::vector<const Constant*>& in, std::vector<int64_t>* axes,
             bool* given) {
  *given = true;
  // `given` separates an absent list from an empty one: Squeeze without axes drops the dimensions
  // of size 1, while an empty list drops nothing.
  if (opset < 13) {
    *axes = ir::attr_ints(n, "axes");
    *given = ir::attr(n, "axes") != nullptr;
    return true;
  }
  // An absent optional input is a null entry or a shorter list, and both mean that no axes were
  // given.
  if (in.size() < 2 || !in[1]) {
    *given = false;
    return true;
  }
  *axes = ints_of(*in[1]);
  return true;
}

// Applies `op` to two constants element by element under broadcasting. Values are computed in
// double and stored as float. The last branch is Div, so the caller must pass only operators named
// here or Div.
bool eval_binary(const ir::Node& n, const std::string& op, const Constant& a, const Constant& b, Constant* out,
                 std::string* why) {
  // The comma form used for errors in this file stores the reason in *why and then returns false.
  if (!ir::broadcast_shape(a.shape, b.shape, &out->shape)) return *why = "cannot broadcast its constant inputs", false;
  // A negative checked count is accepted when the plain count is 0, so that an empty tensor can be
  // a result.
  if (ir::checked_count(out->shape) < 0 && count_of(out->shape) != 0) return *why = "is too large", false;
  if (static_cast<int64_t>(count_of(out->shape)) > kMaxFolded) return *why = "is too large", false;
  const bool compare = op == "Equal" || op == "Less" || op == "Greater" || op == "LessOrEqual" ||
                       op == "GreaterOrEqual" || op == "And" || op == "Or" || op == "Xor";
  // Logical results are stored as 0 or 1 with type BOOL; arithmetic keeps the type of the first
  // input, which also decides between integer and real division.
  out->type = compare ? onnx::TensorProto::BOOL : a.type;
  const size_t total = count_of(out->shape);
  out->data.resize(total);
  const bool integer = is_integer(a.type);
  for (size_t i = 0; i < total; ++i) {
    // broadcast_offset maps the flat index of a result element to the operand's element, so
    // neither operand has to be expanded in memory.
    const double x = a.data[ir::broadcast_offset(i, a.shape, out->shape)];
    const double y = b.data[ir::broadcast_offset(i, b.shape, out->shape)];
    double r;
    if (op == "Add") {
      r = x + y;
    } else if (op == "Sub") {
      r = x - y;
    } else if (op == "Mul") {
      r = x * y;
    } else if (op == "Equal") {
      r = x == y;
    } else if (op == "Less") {
      r = x < y;
    } else if (op == "Greater") {
      r = x > y;
    } else if (op == "LessOrEqual") {
      r = x <= y;
    } else if (op == "GreaterOrEqual") {
      r = x >= y;
    } else if (op == "And") {
      r = (x != 0) && (y != 0);
    } else if (op == "Or") {
      r = (x != 0) || (y != 0);
    } else if (op == "Xor") {
      r = (x != 0) != (y != 0);
    } else if (op == "Pow") {
      r = std::pow(x, y);
    } else if (op == "Mod") {
      // Checked for real operands too, as the remainder by zero is not a number.
      if (y == 0) return *why = "divides by zero", false;
      // Integers without fmod take the divisor's sign, as Python's %; fmod the dividend's.
      r = std::fmod(x, y);
      // For -7 mod 3, std::fmod gives -1; the signs differ, so 3 is added and the result is 2. For
      // 7 mod -3 the remainder 1 becomes -2. A remainder of 0 needs no correction.
      if (ir::attr_int(n, "fmod", 0) == 0 && r != 0 && ((r < 0) != (y < 0))) r += y;
    } else {
      // Integer division rounds toward zero: -7 / 2 is -3.5 and gives -3. A real division by zero
      // passes here and is refused by the finiteness test below.
      if (integer && y == 0) return *why = "divides by zero", false;
      r = integer ? std::trunc(x / y) : x / y;
    }
    out->data[i] = static_cast<float>(r);
    // Tested after narrowing to float, so a double that is finite but too large for a float is
    // refused as well.
    if (!std::isfinite(out->data[i])) return *why = "computes a value that is not finite", false;
  }
  return true;
}

// Element-wise operators of one input on constants (those the exporters' shape arithmetic and
// constant parameters use).
bool eval_unary(const std::string& op, const Constant& x, Constant* out, std::string* why) {
  *out = x;
  // `out` starts as a copy of the input, so shape and type carry over and the values are replaced
  // in place. The final else is Ceil, which relies on evaluate passing just the operators handled
  // here.
  for (float& v : out->data) {
    const double a = v;
    double r;
    if (op == "Not") {
      r = a == 0.0;
    } else if (op == "Neg") {
      r = -a;
    } else if (op == "Abs") {
      r = std::fabs(a);
    } else if (op == "Sqrt") {
      r = std::sqrt(a);
    } else if (op == "Reciprocal") {
      r = 1.0 / a;
    } else if (op == "Exp") {
      r = std::exp(a);
    } else if (op == "Erf") {
      r = std::erf(a);
    } else if (op == "Floor") {
      r = std::floor(a);
    } else {  // Ceil
      r = std::ceil(a);
    }
    v = static_cast<float>(r);
    // Catches inputs outside an operator's domain, such as Sqrt of -1 or Reciprocal of 0, along
    // with an Exp that overflows.
    if (!std::isfinite(v)) return *why = "computes a value that is not finite", false;
  }
  // The type changes after the values, since Not is the one operator here whose result type
  // differs from its input's.
  if (op == "Not") out->type = onnx::TensorProto::BOOL;
  return true;
}

// The broadcast of `shapes` (numpy rules), or false.
bool broadcast_all(const std::vector<const Shape*>& shapes, Shape* out) {
  // Starts from the empty shape, which broadcasts with anything as a scalar does, and widens it
  // one operand at a time: {3,1} and then {1,4} give {3,4}.
  Shape b;
  for (const Shape* s : shapes) {
    Shape next;  // broadcast_shape writes its result before it has read both operands
    if (!ir::broadcast_shape(b, *s, &next)) return false;
    b = std::move(next);
  }
  *out = std::move(b);
  return true;
}

// Condition and both branches are broadcast together, so a scalar condition can choose between
// whole tensors and a scalar branch can fill a masked one.
bool eval_where(const Constant& c, const Constant& x, const Constant& y, Constant* out, std::string* why) {
  if (!broadcast_all({&c.shape, &x.shape, &y.shape}, &out->shape)) return *why = "cannot broadcast its inputs", false;
  if (ir::checked_count(out->shape) > kMaxFolded) return *why = "is too large", false;
  // The result takes its type from the first branch; the second branch's type is not compared with
  // it.
  out->type = x.type;
  const size_t n = count_of(out->shape);
  out->data.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // A nonzero condition value selects x, zero selects y.
    const bool pick = c.data[ir::broadcast_offset(i, c.shape, out->shape)] != 0.0f;
    out->data[i] = pick ? x.data[ir::broadcast_offset(i, x.shape, out->shape)]
                        : y.data[ir::broadcast_offset(i, y.shape, out->shape)];
  }
  return true;
}

// ScatterND: `data` with the slices that `indices` name replaced by `updates` (no reduction).
bool eval_scatter_nd(const ir::Node& n, const Constant& data, const Constant& indices, const Constant& updates,
                     Constant* out, std::string* why) {
  // An empty attribute is treated like "none", the plain overwrite that is implemented below.
  if (!ir::attr_string(n, "reduction", "none").empty() && ir::attr_string(n, "reduction", "none") != "none")
    return *why = "with a reduction is not supported", false;
  *out = data;
  const size_t rank = data.shape.size();
  if (indices.shape.empty()) return *why = "needs indices of rank 1 or more", false;
  // The last dimension of `indices` is the length k of one index tuple. A tuple addresses the
  // first k dimensions of the data, and the remaining ones form the slice that is replaced. For
  // data {4,5,6} and indices {2,2}, k is 2, a slice has 6 values, there are 2 tuples, and
  // `updates` must hold 12 values.
  const size_t k = static_cast<size_t>(indices.shape.back());
  if (k > rank) return *why = "has indices longer than the data's rank", false;
  size_t slice = 1;
  for (size_t d = k; d < rank; ++d) slice *= data.shape[d];
  // The maximum avoids a division by zero when k is 0; that case is then refused by the next test.
  const size_t count = indices.data.size() / std::max<size_t>(k, 1);
  if (k == 0 || updates.data.size() != count * slice) return *why = "has updates that do not match its indices", false;
  std::vector<size_t> stride(rank, 1);
  // Row-major strides, built from the last dimension: data {4,5,6} gives {30,6,1}, so the tuple
  // (1,2) starts at 1 * 30 + 2 * 6 = 42.
  for (size_t d = rank; d-- > 1;) stride[d - 1] = stride[d] * data.shape[d];
  for (size_t i = 0; i < count; ++i) {
    size_t off = 0;
    for (size_t d = 0; d < k; ++d) {
      int64_t j = ir::saturated_index(indices.data[i * k + d]);
      // A negative index counts from the end of its dimension; the range test follows the wrap, so
      // an index below -dim is still refused.
      if (j < 0) j += data.shape[d];
      if (j < 0 || j >= data.shape[d]) return *why = "has an index outside the data", false;
      off += static_cast<size_t>(j) * stride[d];
    }
    // Slices are written in index order, so when two tuples name the same slice the later one
    // stays.
    std::copy(updates.data.begin() + i * slice, updates.data.begin() + (i + 1) * slice, out->data.begin() + off);
  }
  return true;
}

// slice_geometry resolves the node into a first index and a step per dimension; this function then
// copies the chosen elements. in[0] must not be null, which evaluate checks beforehand.
bool eval_slice(const ir::Node& n, int opset, const std::vector<const Constant*>& in, Constant* out, std::string* why) {
  const Constant& x = *in[0];
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  std::vector<int64_t> b, s;
  if (!slice_geometry(n, opset, x.shape, in, &b, &s, &out->shape, why)) return false;
  out->type = x.type;
  const size_t total = count_of(out->shape);
  out->data.resize(total);
  std::vector<size_t> stride(rank, 1);
  for (int64_t d = rank - 1; d > 0; --d) stride[d - 1] = stride[d] * x.shape[d];
  // Splits the flat result index into coordinates, last dimension first, and sums the matching
  // source offsets. With begin 8 and step -3 on a vector, result element 2 reads source element 8
  // - 6 = 2. An empty result skips the loop, so there is no remainder by a dimension of 0.
  for (size_t i = 0; i < total; ++i) {
    size_t rem = i, src = 0;
    for (int64_t d = rank - 1; d >= 0; --d) {
      const size_t idx = rem % out->shape[d];
      rem /= out->shape[d];
      // Index times step is added as a signed number, because a step may be negative; the sum lies
      // inside the dimension before it is converted to unsigned.
      src += static_cast<size_t>(b[d] + static_cast<int64_t>(idx) * s[d]) * stride[d];
    }
    out->data[i] = x.data[src];
  }
  return true;
}

}  // namespace

// Works from the shape alone and does not read in[0], so it can also be used for a tensor whose
// elements are not known.
bool slice_geometry(const ir::Node& n, int opset, const Shape& shape, const std::vector<const Constant*>& in,
                    std::vector<int64_t>* begin, std::vector<int64_t>* step, Shape* out, std::string* why) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  std::vector<int64_t> starts, ends, axes, steps;
  // Before opset 10 the bounds are attributes and there are no steps, so `steps` stays empty and
  // gets its default of 1 below.
  if (opset < 10) {
    starts = ir::attr_ints(n, "starts"), ends = ir::attr_ints(n, "ends"), axes = ir::attr_ints(n, "axes");
  } else {
    if (in.size() < 3 || !in[1] || !in[2]) return *why = "needs constant starts and ends", false;
    starts = ints_of(*in[1]), ends = ints_of(*in[2]);
    if (in.size() > 3 && in[3]) axes = ints_of(*in[3]);
    if (in.size() > 4 && in[4]) steps = ints_of(*in[4]);
  }
  // Without axes, the i-th start and end apply to dimension i.
  if (axes.empty())
    for (size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<int64_t>(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return *why = "has starts, ends, axes and steps of different lengths", false;
  std::vector<int64_t>& b = *begin;
  std::vector<int64_t>& s = *step;
  // Dimensions that no axis names keep begin 0, step 1 and their full size as the end, so they are
  // taken whole.
  std::vector<int64_t> e(shape);
  b.assign(rank, 0), s.assign(rank, 1);
  for (size_t i = 0; i < axes.size(); ++i) {
    int64_t ax = axes[i];
    if (!normalise_axis(&ax, rank)) return *why = "has an axis outside the tensor", false;
    const int64_t dim = shape[ax];
    if (steps[i] == 0) return *why = "has a step of 0", false;
    s[ax] = steps[i];
    // A negative bound counts from the end once; what is still out of range is clamped below and
    // is not an error, so a very large end simply means "to the end".
    int64_t st = starts[i] < 0 ? starts[i] + dim : starts[i];
    int64_t en = ends[i] < 0 ? ends[i] + dim : ends[i];
    // Going forward, bounds lie in 0..dim. Going backward they lie in -1..dim-1, where an end of
    // -1 is the exclusive bound that still lets element 0 be taken.
    if (steps[i] > 0) {
      st = std::max<int64_t>(0, std::min(st, dim));
      en = std::max<int64_t>(0, std::min(en, dim));
    } else {
      st = std::max<int64_t>(-1, std::min(st, dim - 1));
      en = std::max<int64_t>(-1, std::min(en, dim - 1));
    }
    b[ax] = st, e[ax] = en;
  }
  out->assign(rank, 0);
  for (int64_t d = 0; d < rank; ++d) {
    // The distance divided by the step, rounded up. From 1 to 8 by 3 gives (7 + 3 - 1) / 3 = 3
    // elements: 1, 4, 7. From 9 to -1 by -4 gives (10 + 4 - 1) / 4 = 3 elements: 9, 5, 1. Bounds
    // in the wrong order can give a negative length, which becomes 0.
    const int64_t len = s[d] > 0 ? (e[d] - b[d] + s[d] - 1) / s[d] : (b[d] - e[d] - s[d] - 1) / -s[d];
    (*out)[d] = std::max<int64_t>(0, len);
  }
  return true;
}

// Resolves copied dimensions first, remembers where -1 stands, and fills it in from the elements
// left over. Input {2,3,4} with dims {0,-1,2} copies 2, counts 2 * 2 = 4 known elements and infers
// 24 / 4 = 6, giving {2,6,2}. `out` is cleared before `in` is read, so the two must not be the
// same object.
bool reshape_target(const Shape& in, const std::vector<float>& dims, bool allowzero, Shape* out, std::string* why) {
  const int64_t total = ir::checked_count(in);
  int infer = -1;
  int64_t known = 1;
  out->clear();
  for (size_t i = 0; i < dims.size(); ++i) {
    const float f = dims[i];
    // Written as a negated range so that NaN is refused too; the upper limit keeps the conversion
    // to an integer defined.
    if (!(f >= -1.0f && f <= 1e12f)) return *why = "has a dimension out of range", false;
    int64_t d = static_cast<int64_t>(f);
    if (d == 0 && !allowzero) {
      // A 0 copies the input dimension at the same position, so that position has to exist.
      if (i >= in.size()) return *why = "copies a dimension the input does not have", false;
      d = in[i];
    }
    if (d == -1) {
      if (infer >= 0) return *why = "has more than one -1 in its shape", false;
      infer = static_cast<int>(i);
    } else if (d <= 0) {
      // A 0 left in place by `allowzero` ends here as well.
      return *why = "has a dimension that is not positive", false;
    } else {
      // Comparing with total / d before multiplying keeps `known` at or below `total`, so the
      // product cannot overflow.
      if (known > total / d) return *why = "cannot reshape " + ir::dims_text(in) + " into that shape", false;
      known *= d;
    }
    // For the inferred dimension this pushes -1 as a placeholder, so that positions in `out` match
    // those in `dims`.
    out->push_back(d);
  }
  if (infer >= 0) {
    if (known <= 0 || total % known) return *why = "cannot infer its -1 dimension", false;
    (*out)[infer] = total / known;
  }
  // Catches a target without -1 whose product is smaller than the input's element count.
  if (ir::checked_count(*out) != total) {
    return *why = "cannot reshape " + ir::dims_text(in) + " into " + std::to_string(total) + " elements of that shape",
           false;
  }
  return true;
}

// Each name listed needs a branch in evaluate. fold_constants turns a failed evaluation into a
// failed build, so a name without a branch would make networks that use it on constants
// unbuildable.
bool foldable(const std::string& op) {
  static const std::set<std::string> kOps = {"Constant",
                                             "ConstantOfShape",
                                             "Shape",
                                             "Gather",
                                             "Unsqueeze",
                                             "Squeeze",
                                             "Concat",
                                             "Slice",
                                             "Cast",
                                             "Add",
                                             "Sub",
                                             "Mul",
                                             "Div",
                                             "Reshape",
                                             "Identity",
                                             "Transpose",
                                             "Equal",
                                             "Less",
                                             "Greater",
                                             "LessOrEqual",
                                             "GreaterOrEqual",
                                             "And",
                                             "Or",
                                             "Xor",
                                             "Not",
                                             "Where",
                                             "Expand",
                                             "Mod",
                                             "Range",
                                             "Pow",
                                             "Sqrt",
                                             "Reciprocal",
                                             "Neg",
                                             "Abs",
                                             "Exp",
                                             "Erf",
                                             "Floor",
                                             "Ceil",
                                             "ScatterND",
                                             "Tile"};
  return kOps.count(op) > 0;
}

// A chain of branches, one per operator or operator family. Each checks the inputs it needs before
// reading them, and the elements of those inputs must already be loaded, except for Shape, which
// reads no elements.
bool evaluate(const ir::Node& n, int opset, const std::vector<const Constant*>& in, std::vector<Constant>* outs,
              std::string* why) {
  const std::string& op = n.op_type();
  // Exactly one result is produced. Its shape starts empty, so a branch that sets only the data
  // describes a scalar.
  outs->assign(1, Constant());
  Constant& out = (*outs)[0];
  // Confirms that the first k inputs exist, so that a branch can dereference them; optional inputs
  // beyond k are left to the branch.
  auto need = [&](size_t k) {
    for (size_t i = 0; i < k; ++i)
      if (i >= in.size() || !in[i]) return *why = "input " + std::to_string(i) + " is missing", false;
    return true;
  };
  if (op == "Constant") {
    const onnx::AttributeProto* a = nullptr;
    // Takes the first of these attributes that is present, in this order.
    for (const char* name : {"value", "value_float", "value_floats", "value_int", "value_ints"})
      if ((a = ir::attr(n, name))) break;
    if (!a) return *why = "has no value", false;
    if (a->name() == "value") {
      // The tensor is checked for problems before its values are converted.
      const std::string problem = tensor_problem(a->t());
      if (!problem.empty()) return *why = "has a value that " + problem, false;
      if (!constant_from_tensor(a->t(), &out)) return *why = "holds a value that is not finite", false;
    } else if (a->name() == "value_float") {
      // The shape is left empty: a single value is a scalar, while the list forms get rank 1.
      out.data = {a->f()};
    } else if (a->name() == "value_floats") {
      out.data.assign(a->floats().begin(), a->floats().end());
      out.shape = {static_cast<int64_t>(out.data.size())};
    } else if (a->name() == "value_int") {
      out.type = onnx::TensorProto::INT64;
      out.data = {static_cast<float>(a->i())};
    } else {
      out = ints_constant(std::vector<int64_t>(a->ints().begin(), a->ints().end()));
    }
    return true;
  }
  if (op == "Identity") {
    if (!need(1)) return false;
    out = *in[0];
    return true;
  }
  if (op == "Shape") {
    if (!need(1)) return false;
    const int64_t rank = static_cast<int64_t>(in[0]->shape.size());
    // By default the whole shape is returned. `start` and `end` select a part and may count from
    // the back: for {2,3,4,5} a start of -2 becomes 2 and gives {4,5}.
    int64_t start = ir::attr_int(n, "start", 0), end = ir::attr_int(n, "end", rank);
    if (start < 0) start += rank;
    if (end < 0) end += rank;
    start = std::max<int64_t>(0, std::min(start, rank));
    // Keeping the end at or above the start turns reversed bounds into an empty list instead of an
    // invalid iterator range.
    end = std::max<int64_t>(start, std::min(end, rank));
    out = ints_constant(Shape(in[0]->shape.begin() + start, in[0]->shape.begin() + end));
    return true;
  }
  if (op == "ConstantOfShape") {
    if (!need(1)) return false;
    Shape shape = ints_of(*in[0]);
    for (int64_t d : shape)
      if (d < 0) return *why = "has a negative dimension", false;
    // A shape input without elements asks for a scalar, which holds one value.
    const int64_t count = shape.empty() ? 1 : ir::checked_count(shape);
    if (count > kMaxFolded) return *why = "is too large", false;
    float value = 0.0f;
    out.type = onnx::TensorProto::FLOAT;
    if (const auto* a = ir::attr(n, "value")) {
      Constant v;
      const std::string problem = tensor_problem(a->t());
      if (!problem.empty()) return *why = "has a value that " + problem, false;
      // The fill attribute is itself a tensor and must hold one element; its type becomes the type
      // of the result. Without it the fill is a float 0.
      if (!constant_from_tensor(a->t(), &v) || v.data.size() != 1) return *why = "needs a value of one element", false;
      value = v.data[0];
      out.type = v.type;
    }
    out.shape = shape;
    // A negative count is taken as no elements.
    out.data.assign(count < 0 ? 0 : count, value);
    return true;
  }
  if (op == "Cast") {
    if (!need(1)) return false;
    out = *in[0];
    out.type = static_cast<int32_t>(ir::attr_int(n, "to", onnx::TensorProto::FLOAT));
    if (out.type != onnx::TensorProto::FLOAT && !is_integer(out.type) && out.type != onnx::TensorProto::BOOL)
      return *why = "to element type " + std::to_string(out.type) + " is not supported", false;
    if (is_integer(out.type) || out.type == onnx::TensorProto::BOOL) {
      // Integer targets drop the fraction toward zero, so -1.7 becomes -1. For BOOL a nonzero
      // value becomes 1, so 0.3 gives 1 and not 0.
      for (float& v : out.data) v = out.type == onnx::TensorProto::BOOL ? (v != 0.0f) : std::trunc(v);
    }
    return true;
  }
  if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Equal" || op == "Less" || op == "Greater" ||
      op == "LessOrEqual" || op == "GreaterOrEqual" || op == "And" || op == "Or" || op == "Xor" || op == "Pow" ||
      op == "Mod") {
    if (!need(2)) return false;
    return eval_binary(n, op, *in[0], *in[1], &out, why);
  }
  if (op == "Not" || op == "Neg" || op == "Abs" || op == "Sqrt" || op == "Reciprocal" || op == "Exp" || op == "Erf" ||
      op == "Floor" || op == "Ceil") {
    if (!need(1)) return false;
    return eval_unary(op, *in[0], &out, why);
  }
  if (op == "Where") {
    if (!need(3)) return false;
    return eval_where(*in[0], *in[1], *in[2], &out, why);
  }
  if (op == "Expand") {
    if (!need(2)) return false;
    const Shape target = ints_of(*in[1]);
    for (int64_t d : target)
      if (d < 0) return *why = "has a negative dimension", false;
    Shape full;
    // The broadcast goes both ways: a 1 in the target keeps the input's larger dimension, so {3,1}
    // expanded to {1,4} gives {3,4}.
    if (!ir::broadcast_shape(in[0]->shape, target, &full))
      return *why = "cannot expand " + ir::dims_text(in[0]->shape) + " to " + ir::dims_text(target), false;
    if (ir::checked_count(full) > kMaxFolded) return *why = "is too large", false;
    out.type = in[0]->type;
    out.shape = full;
    const size_t total = count_of(full);
    out.data.resize(total);
    for (size_t i = 0; i < total; ++i) out.data[i] = in[0]->data[ir::broadcast_offset(i, in[0]->shape, full)];
    return true;
  }
  if (op == "Tile") {
    if (!need(2)) return false;
    const std::vector<int64_t> reps = ints_of(*in[1]);
    const Constant& x = *in[0];
    const size_t rank = x.shape.size();
    // The repeat counts are matched to the dimensions by position; a shorter list is not padded.
    if (reps.size() != rank) return *why = "needs one repeat count per dimension", false;
    out.type = x.type;
    for (size_t d = 0; d < rank; ++d) {
      if (reps[d] < 0) return *why = "has a negative repeat count", false;
      out.shape.push_back(x.shape[d] * reps[d]);
    }
    if (ir::checked_count(out.shape) > kMaxFolded) return *why = "is too large", false;
    const size_t total = count_of(out.shape);
    out.data.resize(total);
    for (size_t i = 0; i < total; ++i) {
      size_t rem = i, src = 0, stride = 1;
      // The source stride is built up while walking from the last dimension to the first, and the
      // remainder wraps each coordinate back into the input. For an input of 2 values repeated 3
      // times, result element 5 reads element 5 % 2 = 1.
      for (size_t d = rank; d-- > 0;) {
        const size_t idx = rem % out.shape[d];
        rem /= out.shape[d];
        src += (idx % x.shape[d]) * stride;
        stride *= x.shape[d];
      }
      out.data[i] = x.data[src];
    }
    return true;
  }
  if (op == "Range") {
    if (!need(3)) return false;
    if (in[0]->data.size() != 1 || in[1]->data.size() != 1 || in[2]->data.size() != 1)
      return *why = "needs scalar start, limit and delta", false;
    const double start = in[0]->data[0], limit = in[1]->data[0], delta = in[2]->data[0];
    if (delta == 0) return *why = "has a delta of zero", false;
    // From 0 to 10 by 3 gives ceil(3.33) = 4 values: 0, 3, 6, 9. A delta that points away from the
    // limit gives a negative quotient and so an empty result.
    const double count = std::max(0.0, std::ceil((limit - start) / delta));
    // Compared as a double, before the conversion to an integer, so a huge count is refused rather
    // than converted.
    if (count > static_cast<double>(kMaxFolded)) return *why = "is too large", false;
    out.type = in[0]->type;
    out.shape = {static_cast<int64_t>(count)};
    // Each value is computed from its index instead of by repeated addition, so rounding errors do
    // not build up.
    for (int64_t i = 0; i < static_cast<int64_t>(count); ++i) out.data.push_back(static_cast<float>(start + i * delta));
    return true;
  }
  if (op == "ScatterND") {
    if (!need(3)) return false;
    return eval_scatter_nd(n, *in[0], *in[1], *in[2], &out, why);
  }
  if (op == "Gather") {
    if (!need(2)) return false;
    const Constant& x = *in[0];
    const std::vector<int64_t> idx = ints_of(*in[1]);
    int64_t axis = ir::attr_int(n, "axis", 0);
    const int64_t rank = static_cast<int64_t>(x.shape.size());
    if (!normalise_axis(&axis, rank)) return *why = "has an axis outside the tensor", false;
    out.type = x.type;
    // The gathered dimension is replaced by the shape of the indices. A scalar index therefore
    // removes it: picking one entry out of a shape vector gives a scalar.
    out.shape.assign(x.shape.begin(), x.shape.begin() + axis);
    out.shape.insert(out.shape.end(), in[1]->shape.begin(), in[1]->shape.end());
    out.shape.insert(out.shape.end(), x.shape.begin() + axis + 1, x.shape.end());
    if (ir::checked_count(out.shape) > kMaxFolded) return *why = "is too large", false;
    // `outer` counts the blocks before the axis and `inner` the consecutive values after it. In
    // {2,3,4} with axis 1, block 1 and index 2 start at (1 * 3 + 2) * 4 = 20 and copy 4 values.
    size_t outer = 1, inner = 1;
    for (int64_t d = 0; d < axis; ++d) outer *= x.shape[d];
    for (int64_t d = axis + 1; d < rank; ++d) inner *= x.shape[d];
    const int64_t dim = x.shape[axis];
    for (size_t o = 0; o < outer; ++o)
      for (int64_t k : idx) {
        const int64_t j = k < 0 ? k + dim : k;
        if (j < 0 || j >= dim) return *why = "has an index outside the tensor", false;
        for (size_t i = 0; i < inner; ++i) out.data.push_back(x.data[(o * dim + j) * inner + i]);
      }
    return true;
  }
  if (op == "Unsqueeze" || op == "Squeeze") {
    if (!need(1)) return false;
    std::vector<int64_t> axes;
    bool given;
    axes_of(n, opset, in, &axes, &given);
    // Both operators leave the elements and their order alone; only the shape is rewritten below.
    out = *in[0];
    const int64_t rank = static_cast<int64_t>(out.shape.size());
    if (op == "Unsqueeze") {
      // Unsqueeze axes are positions in the result, so they are normalised against the larger
      // rank. {3,4} with axes 0 and -1 has a result rank of 4 and becomes {1,3,4,1}.
      const int64_t r = rank + static_cast<int64_t>(axes.size());
      std::vector<bool> one(r, false);
      for (int64_t a : axes) {
        if (!normalise_axis(&a, r) || one[a]) return *why = "has an axis outside the result or given twice", false;
        one[a] = true;
      }
      Shape s;
      size_t k = 0;
      // Positions not marked take the input's dimensions in their order; as the axes are distinct,
      // exactly `rank` such positions remain.
      for (int64_t d = 0; d < r; ++d) s.push_back(one[d] ? 1 : out.shape[k++]);
      out.shape = s;
    } else {
      // Without axes each dimension is a candidate and the size test below keeps those that are
      // not 1, so {1,3,1} becomes {3}. A named axis has to be 1 already.
      std::vector<bool> drop(rank, !given);
      for (int64_t a : axes) {
        if (!normalise_axis(&a, rank) || out.shape[a] != 1)
          return *why = "squeezes an axis that is outside the tensor or not 1", false;
        drop[a] = true;
      }
      Shape s;
      for (int64_t d = 0; d < rank; ++d)
        if (!(drop[d] && out.shape[d] == 1)) s.push_back(out.shape[d]);
      out.shape = s;
    }
    return true;
  }
  if (op == "Concat") {
    if (in.empty()) return *why = "has no inputs", false;
    // Each input listed has to be present, since the loops below dereference them all.
    if (!need(in.size())) return false;
    const int64_t rank = static_cast<int64_t>(in[0]->shape.size());
    int64_t axis = ir::attr_int(n, "axis", 0);
    if (!normalise_axis(&axis, rank)) return *why = "has an axis outside the tensors", false;
    out.type = in[0]->type;
    out.shape = in[0]->shape;
    // Set to 0 here and summed over the inputs, the first one included.
    out.shape[axis] = 0;
    for (const Constant* c : in) {
      if (static_cast<int64_t>(c->shape.size()) != rank) return *why = "joins tensors of different ranks", false;
      for (int64_t d = 0; d < rank; ++d)
        if (d != axis && c->shape[d] != in[0]->shape[d]) return *why = "joins tensors of different shapes", false;
      out.shape[axis] += c->shape[axis];
    }
    size_t outer = 1;
    for (int64_t d = 0; d < axis; ++d) outer *= out.shape[d];
    // For each block before the axis, one chunk of every input is appended in turn. Joining {2,3}
    // and {2,1} along axis 1 takes 3 values and then 1, twice, which gives rows of 4.
    for (size_t o = 0; o < outer; ++o)
      for (const Constant* c : in) {
        const size_t chunk = outer ? c->data.size() / outer : 0;
        out.data.insert(out.data.end(), c->data.begin() + o * chunk, c->data.begin() + (o + 1) * chunk);
      }
    return true;
  }
  if (op == "Slice") {
    // Just the data input is checked here; slice_geometry checks starts and ends itself, because
    // before opset 10 they are not inputs.
    if (!need(1)) return false;
    return eval_slice(n, opset, in, &out, why);
  }
  if (op == "Transpose") {
    if (!need(1)) return false;
    const Constant& x = *in[0];
    const size_t rank = x.shape.size();
    std::vector<int64_t> perm = ir::attr_ints(n, "perm");
    // The default permutation reverses the dimensions.
    if (perm.empty())
      for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
    if (perm.size() != rank) return *why = "has a permutation of another rank than its input", false;
    std::vector<size_t> stride(rank, 1);
    for (size_t d = rank; d-- > 1;) stride[d - 1] = stride[d] * x.shape[d];
    std::vector<bool> seen(rank, false);
    out.type = x.type;
    for (int64_t p : perm) {
      // A length equal to the rank, values in range and no repeats together make this a
      // permutation, which keeps the element count unchanged.
      if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) return *why = "has a permutation that is not one", false;
      seen[p] = true;
      out.shape.push_back(x.shape[p]);
    }
    const size_t total = count_of(out.shape);
    out.data.resize(total);
    for (size_t i = 0; i < total; ++i) {
      size_t rem = i, src = 0;
      for (size_t d = rank; d-- > 0;) {
        const size_t idx = rem % out.shape[d];
        rem /= out.shape[d];
        // Result dimension d walks input dimension perm[d], hence that dimension's stride. For
        // {2,3} with perm {1,0} the strides are {3,1}; result element 3 is at (1,1) and reads 1 *
        // 3 + 1 * 1 = 4.
        src += idx * stride[perm[d]];
      }
      out.data[i] = x.data[src];
    }
    return true;
  }
  if (op == "Reshape") {
    if (!need(2)) return false;
    out = *in[0];
    // The input's own shape is passed, not the copy in `out`, because reshape_target clears its
    // output before reading the input shape.
    return reshape_target(in[0]->shape, in[1]->data, ir::attr_int(n, "allowzero", 0) != 0, &out.shape, why);
  }
  return *why = "cannot be evaluated at build", false;
}

// One forward walk is enough for whole chains: a result goes into g->constants under its output
// name, so a later node finds it there. This needs the nodes to be in producer-before-reader
// order. On failure, the constants added so far stay and no node is erased.
bool fold_constants(ir::Graph* g) {
  std::vector<bool> gone(g->nodes.size(), false);
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    const ir::Node& n = g->nodes[i];
    if (!foldable(n.op_type())) continue;
    std::vector<const Constant*> in;
    // Stands in for a graph input of a Shape node: it carries the dimensions and no elements.
    Constant shape_only;
    bool known = true;
    for (int k = 0; k < n.input_size() && known; ++k) {
      if (n.input(k).empty()) {
        // A null entry keeps the later inputs at their own positions.
        in.push_back(nullptr);
        continue;
      }
      auto it = g->constants.find(n.input(k));
      if (it != g->constants.end()) {
        in.push_back(&it->second);
        continue;
      }
      // An input that is not a constant stops the fold, except for Shape, which needs dimensions
      // and not values.
      known = false;
      if (n.op_type() == "Shape" && k == 0) {
        // The shape of a graph input is known at build.
        for (const auto& gi : g->inputs)
          if (gi.name == n.input(0)) shape_only.shape = gi.shape, known = true;
        in.push_back(&shape_only);
      }
    }
    // Identity is folded only over a constant; removing it otherwise is remove_noops's job.
    if (!known || (n.op_type() != "Constant" && in.empty())) continue;
    // The elements of the constants are read now (Shape reads only its input's shape).
    for (int k = n.op_type() == "Shape" ? 1 : 0; k < n.input_size(); ++k)
      if (in[k] != nullptr && in[k] != &shape_only && !ir::load_constant(&g->constants.at(n.input(k)))) return false;
    std::vector<Constant> out;
    std::string why;
    // Inputs that are known but cannot be evaluated fail the build; the node is not left for a
    // lowering.
    if (!evaluate(n, g->opset, in, &out, &why)) {
      return fail("build network", "node '" + n.label() + "' (" + n.op_type() + ") " + why);
    }
    // A graph output stays a node: the lowering writes its values into the caller's buffer.
    if (ir::is_graph_output(*g, n.output(0))) continue;
    g->constants[n.output(0)] = std::move(out[0]);
    gone[i] = true;
  }
  // Erasing waits until the loop is done, because `gone` is indexed by the original node
  // positions.
  ir::erase_nodes(g, gone);
  return true;
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
