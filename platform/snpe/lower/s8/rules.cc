// The 8-bit engine: the float engine's rules, with the operators that have an 8-bit form
// replaced by rules that use it where the quantisation allows.

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Builds the operator-to-rule table once, on the first call, and hands every caller the same
// read-only map. The rules shown in the document turn to their float counterparts themselves when
// a node's inputs or parameters do not suit them, so an entry here does not force 8-bit work.
const std::map<std::string, Lowering::Rule>& s8_rules() {
  static const std::map<std::string, Lowering::Rule> rules = [] {
    // A copy, so the assignments below leave the float engine's table as it is; an operator not
    // assigned keeps its float rule.
    std::map<std::string, Lowering::Rule> r = f32_rules();
    r["Conv"] = &Lowering::s8_conv;
    r["MaxPool"] = &Lowering::s8_max_pool;
    r["GlobalAveragePool"] = &Lowering::s8_global_pool;
    r["AveragePool"] = &Lowering::s8_average_pool;
    r["Relu"] = &Lowering::s8_clip;
    r["Clip"] = &Lowering::s8_clip;
    r["Add"] = &Lowering::s8_binary;
    r["Mul"] = &Lowering::s8_binary;
    r["Gemm"] = &Lowering::s8_gemm;
    r["MatMul"] = &Lowering::s8_matmul;
    for (const char* op : {"HardSigmoid", "HardSwish", "Tanh", "Sigmoid", "LeakyRelu", "Sqrt", "Reciprocal", "Erf",
                           "Exp", "Neg", "Abs", "Pow"})
      r[op] = &Lowering::s8_table;
    r["LayerNormalization"] = &Lowering::s8_layer_norm;
    r["PRelu"] = &Lowering::s8_channel_table;
    r["Transpose"] = &Lowering::s8_transpose;
    // Only a Reshape that starts a channel shuffle is handled in 8 bits; others go to f32_reshape.
    r["Reshape"] = &Lowering::s8_reshape;
    r["Slice"] = &Lowering::s8_slice;
    r["Gather"] = &Lowering::s8_gather;
    r["Split"] = &Lowering::s8_split;
    r["Pad"] = &Lowering::s8_pad;
    r["Resize"] = &Lowering::s8_resize;
    r["Upsample"] = &Lowering::s8_resize;
    // One input that is not dequantised int8 sends the whole node to f32_concat.
    r["Concat"] = &Lowering::s8_concat;
    r["ReduceMean"] = &Lowering::s8_reduce_mean;
    r["Sub"] = &Lowering::s8_binary;
    r["Div"] = &Lowering::s8_binary;
    r["BatchNormalization"] = &Lowering::s8_channel_table;
    r["QuantizeLinear"] = &Lowering::s8_quantize;
    r["DequantizeLinear"] = &Lowering::s8_dequantize;
    return r;
  }();
  return rules;
}

}  // namespace internal
}  // namespace zdl
