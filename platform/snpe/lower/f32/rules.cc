// The float engine: every operator it runs, and its rule.

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Maps an ONNX operator name to the Lowering member function that lowers it on the float engine.
// Related operators share a rule, such as Relu and Clip or Squeeze and Unsqueeze, so a shared rule
// has to tell them apart from the node it is given. A name absent from the table has no float
// rule.
const std::map<std::string, Lowering::Rule>& f32_rules() {
  // Built on the first call; the language makes concurrent first calls wait for it. A repeated key
  // would be dropped silently, the earlier entry winning, so a new rule for a listed operator must
  // replace its line.
  static const std::map<std::string, Lowering::Rule> rules = {
      {"Conv", &Lowering::f32_conv},
      {"MaxPool", &Lowering::f32_max_pool},
      {"AveragePool", &Lowering::f32_average_pool},
      {"GlobalAveragePool", &Lowering::f32_global_pool},
      {"Relu", &Lowering::f32_unary},
      {"Clip", &Lowering::f32_unary},
      {"LeakyRelu", &Lowering::f32_unary},
      {"Sigmoid", &Lowering::f32_unary},
      {"Add", &Lowering::f32_binary},
      {"Mul", &Lowering::f32_binary},
      {"Sub", &Lowering::f32_binary},
      {"Div", &Lowering::f32_binary},
      {"HardSigmoid", &Lowering::f32_hard_sigmoid},
      {"HardSwish", &Lowering::f32_hard_swish},
      {"Tanh", &Lowering::f32_math},
      {"Sqrt", &Lowering::f32_math},
      {"Reciprocal", &Lowering::f32_math},
      {"Erf", &Lowering::f32_math},
      {"Exp", &Lowering::f32_math},
      {"Neg", &Lowering::f32_math},
      {"Abs", &Lowering::f32_math},
      {"Pow", &Lowering::f32_math},
      {"LayerNormalization", &Lowering::f32_layer_norm},
      {"PRelu", &Lowering::f32_prelu},
      {"ReduceMean", &Lowering::f32_reduce_mean},
      {"Resize", &Lowering::f32_resize},
      {"Upsample", &Lowering::f32_resize},
      {"ConvTranspose", &Lowering::f32_conv_transpose},
      {"Transpose", &Lowering::f32_transpose},
      {"Slice", &Lowering::f32_slice},
      {"Gather", &Lowering::f32_gather},
      {"Expand", &Lowering::f32_expand},
      {"Where", &Lowering::f32_where},
      {"Split", &Lowering::f32_split},
      {"Squeeze", &Lowering::f32_squeeze},
      {"Unsqueeze", &Lowering::f32_squeeze},
      {"Pad", &Lowering::f32_pad},
      {"Cast", &Lowering::f32_cast},
      {"BatchNormalization", &Lowering::f32_batchnorm},
      {"Gemm", &Lowering::f32_gemm},
      {"MatMul", &Lowering::f32_matmul},
      {"Flatten", &Lowering::f32_flatten},
      {"Reshape", &Lowering::f32_reshape},
      {"Concat", &Lowering::f32_concat},
      {"Identity", &Lowering::f32_identity},
      {"Softmax", &Lowering::f32_softmax},
      {"QuantizeLinear", &Lowering::f32_quantize},
      {"DequantizeLinear", &Lowering::f32_dequantize},
  };
  // The table is const and lives until program exit, so callers may hold the reference and read it
  // from several threads.
  return rules;
}

}  // namespace internal
}  // namespace zdl
