#pragma once

// Rewrites of the graph form, run in this order before any lowering (build.cc):
//   validate -> remove_noops -> fold_constants -> fold_batchnorm -> fuse_activations -> recognise_qdq
// Each pass keeps the graph's meaning; the lowerings rely on what the earlier ones did (no
// Identity left, BatchNormalization after a convolution merged into it, activations folded into
// the node that produces their input, QuantizeLinear consumers marked).

#include <functional>
#include <string>
#include <vector>

#include "graph/ir.h"

namespace zdl {
namespace internal {
namespace passes {

// Every node in the default domain, with an output, reading only values produced before it (or
// constants and inputs), producing no value twice, and of an operator `known` accepts. False with
// the last-error text naming the node otherwise.
bool validate(const ir::Graph& graph, const std::function<bool(const std::string&)>& known);

// Drops Identity and inference-time Dropout (and pooling over one-element windows without
// padding: an Identity, or a Slice by the strides): readers of their output read their input. One whose
// output is a graph output and whose input is not produced by a node stays (a copy).
void remove_noops(ir::Graph* graph);

// Operators the constant folder evaluates.
bool foldable(const std::string& op);

// Evaluates the foldable node `n` over constant inputs (`in[i]` null for an absent optional
// input; for Shape only the shape of `in[0]` is read). Returns false with `why` set when the
// node cannot be evaluated as given.
bool evaluate(const ir::Node& n, int opset, const std::vector<const ir::Constant*>& in, std::vector<ir::Constant>* out,
              std::string* why);

// The shape a Reshape to `dims` gives a tensor of shape `in` (0 copies a dimension unless
// `allowzero`, one -1 is inferred); false with `why` otherwise.
bool reshape_target(const ir::Shape& in, const std::vector<float>& dims, bool allowzero, ir::Shape* out,
                    std::string* why);

// The elements a Slice `n` takes from a tensor of `shape` (`in` as for evaluate): the first
// index and the step along every dimension, and the resulting shape (which may hold no
// elements). False with `why` when the node is malformed.
bool slice_geometry(const ir::Node& n, int opset, const ir::Shape& shape, const std::vector<const ir::Constant*>& in,
                    std::vector<int64_t>* begin, std::vector<int64_t>* step, ir::Shape* out, std::string* why);

// Replaces every foldable node whose inputs are all constants by its results. False with the
// last-error text when such a node is malformed.
bool fold_constants(ir::Graph* graph);

// Merges a BatchNormalization that alone reads a convolution's output (constant weights, bias
// and parameters) into the convolution's weights and bias.
void fold_batchnorm(ir::Graph* graph);

// Folds chains of Relu and Clip (constant bounds) into the node that alone feeds them, for the
// operators whose lowerings apply an output range.
void fuse_activations(ir::Graph* graph);

// Marks every node whose output goes only to a QuantizeLinear with constant per-tensor
// parameters (`Node::quantized_by`), for the 8-bit lowering.
void recognise_qdq(ir::Graph* graph);

// The bounds of a Relu or Clip with constant bounds (Clip's attributes before opset 11, its
// inputs from 11 on); false for anything else or bounds with min > max.
bool clip_bounds(const ir::Node& n, const ir::Graph& graph, float* lo, float* hi);

}  // namespace passes
}  // namespace internal
}  // namespace zdl
