// The ONNX backend node tests for every supported operator, run on the CPU engine through the
// public interface. Inputs that the engine needs as constants (weights, bounds, shapes,
// quantisation parameters) are turned into initializers with the test's own values.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "common/tests/support/param_name.h"
#include "zdl_runner.h"

namespace {

// Each case names a directory with a model and one recorded data set. The model is rewritten in
// memory, built and run through the runner, and its outputs are compared with the recorded ones.
// The same case tables drive the CPU and the GPU suites, which share one checking function and
// differ only in runtime and tolerance. A third suite takes models that must fail to build and
// looks for a given word in the error. Case names are appended straight to this path, so it has to
// end in a separator.
const std::string kNodeTests = GAZERD_ONNX_NODE_TESTS;

// One row of a test table. The same name may appear with different input counts:
// {"test_add_bcast", 2} adds two computed values, while {"test_add_bcast", 1} turns the second
// operand into a constant. The name has to begin with the five characters "test_", because PrintTo
// cuts that many off and substr throws on a shorter string.
struct Case {
  const char* name;
  int runtime_inputs;  // the first this many inputs stay inputs; the rest become constants
  // Rows with two values leave this at 0, which keeps whatever outputs the model has. The layer
  // normalisation rows set 1, so the optional mean and inverse deviation outputs are neither asked
  // of the engine nor compared.
  int outputs = 0;     // > 0: only the first this many outputs are kept (and checked)
};

// Turns inputs [keep, ...) of the model into initializers holding the test's input values, and
// with `outputs` > 0 drops the node's and the graph's outputs past the first `outputs`.
onnx::ModelProto fold_inputs(const std::string& dir, int keep, int outputs = 0) {
  // The model is parsed afresh on every call, so the edits below never reach the file or another
  // case.
  onnx::ModelProto m = zdl_test::load_model(dir + "/model.onnx");
  auto* g = m.mutable_graph();
  while (outputs > 0 && g->output_size() > outputs) g->mutable_output()->RemoveLast();
  // The graph's output list and the nodes' lists are cut to the same length, so the graph does not
  // name an output that its node no longer produces. The limit applies to every node in the graph,
  // which suits models where no later node reads a dropped output.
  for (auto& node : *g->mutable_node())
    while (outputs > 0 && node.output_size() > outputs) node.mutable_output()->RemoveLast();
  // The surviving inputs are gathered aside, because the loop still reads the graph's own list by
  // index.
  google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> kept;
  // The index does double duty: it is the position in the graph's input list and the number in the
  // data file's name, so the list must not be reordered or shortened before the loop ends.
  for (int i = 0; i < g->input_size(); ++i) {
    if (i < keep) {
      *kept.Add() = g->input(i);
    } else {
      // The values come back as floats whatever the tensor's type, so integer constants such as
      // shapes and axes are exact up to a magnitude of 2^24.
      const auto t = zdl_test::load_tensor(dir + "/test_data_set_0/input_" + std::to_string(i) + ".pb");
      onnx::TensorProto init;
      // Keeping the input's name is what connects the constant: nodes refer to their operands by
      // name and need no change.
      init.set_name(g->input(i).name());
      // The type is the one the graph declares for this input, since the loaded values no longer
      // tell integers from floats.
      const int type = g->input(i).type().tensor_type().elem_type();
      init.set_data_type(type);
      // A scalar has no dimensions, so nothing is added here and the initializer stays a scalar
      // with one value.
      for (int64_t d : t.dims) init.add_dims(d);
      for (float v : t.values) {
        // ONNX keeps a tensor's values in a field that depends on its data type, and a reader
        // looks only in the field that belongs to the type set above.
        if (type == onnx::TensorProto::FLOAT) {
          init.add_float_data(v);
        } else if (type == onnx::TensorProto::INT64) {
          init.add_int64_data(static_cast<int64_t>(v));
        } else {
          // The int32 field also carries the narrower integers and bool, so the uint8 operand of
          // test_add_uint8 and the int8 bounds of the clip cases go through here. A double or
          // uint64 constant belongs in another field and would need a branch of its own.
          init.add_int32_data(static_cast<int32_t>(v));
        }
      }
      *g->add_initializer() = init;
    }
  }
  // The folded names must leave the input list: since IR version 4, an initializer that is also
  // listed as an input is only a default the caller may override, not a constant.
  g->mutable_input()->Swap(&kept);
  return m;
}

// "relu_1in": the node test without its "test_" prefix, and how many inputs stay inputs.
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string(c.name).substr(5) << "_" << c.runtime_inputs << "in";
}

class NodeTest : public ::testing::TestWithParam<Case> {};

// Runs node test `c` on `runtime` and checks every output element within
// atol + rtol * |expected|.
void expect_node_test(const Case& c, zdl::DlSystem::Runtime_t runtime, float atol, float rtol) {
  const std::string dir = kNodeTests + c.name;
  zdl_test::ZdlRunner runner;
  // A failed ASSERT returns from this function only, which is enough because the tests do nothing
  // after calling it.
  ASSERT_TRUE(runner.build(fold_inputs(dir, c.runtime_inputs, c.outputs), runtime)) << runner.error;
  std::vector<std::vector<float>> inputs;
  // Only the inputs still in the graph are loaded, in the graph's order. For {"test_add_bcast", 1}
  // that is input_0 alone, as input_1 is already inside the model.
  for (int i = 0; i < c.runtime_inputs; ++i) {
    inputs.push_back(zdl_test::load_tensor(dir + "/test_data_set_0/input_" + std::to_string(i) + ".pb").values);
  }
  std::vector<zdl_test::Tensor> outputs;
  ASSERT_TRUE(runner.run(inputs, &outputs)) << runner.error;
  // The outputs the runner returned decide which files are read. With a limit of 1 only output_0
  // is opened, even where the data set records more.
  for (size_t j = 0; j < outputs.size(); ++j) {
    const auto expected = zdl_test::load_tensor(dir + "/test_data_set_0/output_" + std::to_string(j) + ".pb");
    // A wrong shape with the right element count, such as 3x2 for 2x3, is reported and the values
    // are still compared.
    EXPECT_EQ(outputs[j].dims, expected.dims);
    // This one has to stop the function, because the loop below indexes both vectors by the
    // expected size.
    ASSERT_EQ(outputs[j].values.size(), expected.values.size());
    for (size_t i = 0; i < expected.values.size(); ++i) {
      const float e = expected.values[i];
      // The absolute part carries the check where the expected value is 0, the relative part where
      // it is large. With both at 1e-4, an expected 50 allows 1e-4 + 5e-3 = 5.1e-3. A NaN result
      // fails, since no comparison with it holds.
      EXPECT_NEAR(outputs[j].values[i], e, atol + rtol * std::fabs(e)) << "output " << j << " element " << i;
    }
  }
}

TEST_P(NodeTest, MatchesReference) {
  // These bounds also pin integer outputs exactly: at an expected 255 the allowance is about
  // 0.026, so a uint8 result that is off by one fails.
  expect_node_test(GetParam(), zdl::DlSystem::Runtime_t::CPU_FLOAT32, 1e-4f, 1e-4f);
}

// Both the CPU and the GPU suite are instantiated from this table, so a new row has to hold on
// both engines. Where a row keeps one input of a two-operand node, it tests the constant-operand
// path; the same name with 2 tests the path where both operands are computed.
const Case kSupported[] = {
    {"test_basic_conv_with_padding", 1},
    {"test_basic_conv_without_padding", 1},
    {"test_conv_with_autopad_same", 1},
    {"test_conv_with_strides_and_asymmetric_padding", 1},
    {"test_conv_with_strides_no_padding", 1},
    {"test_conv_with_strides_padding", 1},
    {"test_maxpool_2d_default", 1},
    {"test_maxpool_2d_ceil", 1},
    {"test_maxpool_2d_dilations", 1},
    {"test_maxpool_2d_pads", 1},
    {"test_maxpool_2d_precomputed_pads", 1},
    {"test_maxpool_2d_precomputed_same_upper", 1},
    {"test_maxpool_2d_precomputed_strides", 1},
    {"test_maxpool_2d_same_lower", 1},
    {"test_maxpool_2d_same_upper", 1},
    {"test_maxpool_2d_strides", 1},
    {"test_maxpool_2d_uint8", 1},
    {"test_averagepool_2d_default", 1},
    {"test_averagepool_2d_pads", 1},
    {"test_averagepool_2d_precomputed_pads", 1},
    {"test_averagepool_2d_precomputed_same_upper", 1},
    {"test_averagepool_2d_precomputed_strides", 1},
    {"test_averagepool_2d_same_lower", 1},
    {"test_averagepool_2d_same_upper", 1},
    {"test_averagepool_2d_strides", 1},
    {"test_globalaveragepool", 1},
    {"test_globalaveragepool_precomputed", 1},
    {"test_gemm_alpha", 1},
    {"test_gemm_beta", 1},
    {"test_gemm_default_matrix_bias", 1},
    {"test_gemm_default_no_bias", 1},
    {"test_gemm_default_scalar_bias", 1},
    {"test_gemm_default_single_elem_vector_bias", 1},
    {"test_gemm_default_vector_bias", 1},
    {"test_gemm_default_zero_bias", 1},
    {"test_gemm_transposeB", 1},
    {"test_matmul_2d", 1},
    {"test_matmul_3d", 1},
    {"test_matmul_4d", 1},
    {"test_matmul_2d", 2},
    {"test_matmul_4d", 2},
    {"test_add", 2},
    {"test_add_bcast", 2},
    {"test_add_uint8", 2},
    {"test_add_bcast", 1},
    {"test_mul", 2},
    {"test_mul_bcast", 2},
    {"test_mul_example", 2},
    {"test_mul_uint8", 2},
    {"test_relu", 1},
    {"test_clip", 1},
    {"test_clip_default_inbounds", 1},
    {"test_clip_default_max", 1},
    {"test_clip_default_min", 1},
    {"test_clip_example", 1},
    {"test_clip_inbounds", 1},
    {"test_clip_outbounds", 1},
    {"test_clip_splitbounds", 1},
    {"test_clip_default_int8_inbounds", 1},
    {"test_sigmoid", 1},
    {"test_sigmoid_example", 1},
    {"test_leakyrelu", 1},
    {"test_leakyrelu_default", 1},
    {"test_leakyrelu_example", 1},
    {"test_softmax_axis_0", 1},
    {"test_softmax_axis_1", 1},
    {"test_softmax_axis_2", 1},
    {"test_softmax_default_axis", 1},
    {"test_softmax_example", 1},
    {"test_softmax_negative_axis", 1},
    {"test_concat_1d_axis_0", 2},
    {"test_concat_1d_axis_negative_1", 2},
    {"test_concat_2d_axis_0", 2},
    {"test_concat_2d_axis_1", 2},
    {"test_concat_2d_axis_negative_1", 2},
    {"test_concat_2d_axis_negative_2", 2},
    {"test_concat_3d_axis_0", 2},
    {"test_concat_3d_axis_1", 2},
    {"test_concat_3d_axis_2", 2},
    {"test_concat_3d_axis_negative_1", 2},
    {"test_concat_3d_axis_negative_2", 2},
    {"test_concat_3d_axis_negative_3", 2},
    {"test_concat_2d_axis_1", 1},
    {"test_flatten_axis0", 1},
    {"test_flatten_axis1", 1},
    {"test_flatten_axis2", 1},
    {"test_flatten_axis3", 1},
    {"test_flatten_default_axis", 1},
    {"test_flatten_negative_axis1", 1},
    {"test_flatten_negative_axis2", 1},
    {"test_flatten_negative_axis3", 1},
    {"test_flatten_negative_axis4", 1},
    {"test_reshape_extended_dims", 1},
    {"test_reshape_negative_dim", 1},
    {"test_reshape_negative_extended_dims", 1},
    {"test_reshape_one_dim", 1},
    {"test_reshape_reduced_dims", 1},
    {"test_reshape_reordered_all_dims", 1},
    {"test_reshape_reordered_last_dims", 1},
    {"test_reshape_zero_and_negative_dim", 1},
    {"test_reshape_zero_dim", 1},
    {"test_batchnorm_epsilon", 1},
    {"test_batchnorm_example", 1},
    {"test_quantizelinear", 1},
    {"test_quantizelinear_axis", 1},
    {"test_dequantizelinear", 1},
    {"test_dequantizelinear_axis", 1},
    // Operators the common exporters emit.
    {"test_identity", 1},
    {"test_sub", 2},
    {"test_sub_bcast", 2},
    {"test_sub_example", 2},
    {"test_sub_uint8", 2},
    {"test_div", 2},
    {"test_div_bcast", 2},
    {"test_div_example", 2},
    {"test_hardsigmoid", 1},
    {"test_hardsigmoid_default", 1},
    {"test_hardsigmoid_example", 1},
    {"test_hardswish", 1},
    {"test_hardswish_expanded", 1},
    {"test_tanh", 1},
    {"test_tanh_example", 1},
    {"test_prelu_broadcast", 1},
    {"test_prelu_example", 1},
    {"test_reduce_mean_default_axes_keepdims_example", 1},
    {"test_reduce_mean_default_axes_keepdims_random", 1},
    {"test_reduce_mean_do_not_keepdims_example", 1},
    {"test_reduce_mean_do_not_keepdims_random", 1},
    {"test_reduce_mean_keepdims_example", 1},
    {"test_reduce_mean_keepdims_random", 1},
    {"test_reduce_mean_negative_axes_keepdims_example", 1},
    {"test_reduce_mean_negative_axes_keepdims_random", 1},
    {"test_resize_downsample_scales_linear", 1},
    {"test_resize_downsample_scales_linear_align_corners", 1},
    {"test_resize_downsample_scales_nearest", 1},
    {"test_resize_downsample_sizes_linear_pytorch_half_pixel", 1},
    {"test_resize_downsample_sizes_nearest", 1},
    {"test_resize_upsample_scales_linear", 1},
    {"test_resize_upsample_scales_linear_align_corners", 1},
    {"test_resize_upsample_scales_nearest", 1},
    {"test_resize_upsample_sizes_nearest", 1},
    {"test_resize_upsample_sizes_nearest_ceil_half_pixel", 1},
    {"test_resize_upsample_sizes_nearest_floor_align_corners", 1},
    {"test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric", 1},
    {"test_upsample_nearest", 1},
    {"test_convtranspose", 1},
    {"test_convtranspose_dilations", 1},
    {"test_convtranspose_pad", 1},
    {"test_convtranspose_pads", 1},
    {"test_convtranspose_autopad_same", 1},
    {"test_convtranspose_kernel_shape", 1},
    {"test_convtranspose_output_shape", 1},
    {"test_convtranspose_with_kernel", 1},
    {"test_averagepool_2d_ceil", 1},
    {"test_averagepool_2d_pads_count_include_pad", 1},
    {"test_averagepool_2d_precomputed_pads_count_include_pad", 1},
    {"test_transpose_all_permutations_0", 1},
    {"test_transpose_all_permutations_1", 1},
    {"test_transpose_all_permutations_2", 1},
    {"test_transpose_all_permutations_3", 1},
    {"test_transpose_all_permutations_4", 1},
    {"test_transpose_all_permutations_5", 1},
    {"test_transpose_default", 1},
    {"test_slice", 1},
    {"test_slice_default_axes", 1},
    {"test_slice_default_steps", 1},
    {"test_slice_end_out_of_bounds", 1},
    {"test_slice_neg", 1},
    {"test_slice_neg_steps", 1},
    {"test_slice_negative_axes", 1},
    {"test_split_equal_parts_1d", 1},
    {"test_split_equal_parts_2d", 1},
    {"test_split_equal_parts_default_axis", 1},
    {"test_split_variable_parts_1d", 1},
    {"test_split_variable_parts_2d", 1},
    {"test_split_variable_parts_default_axis", 1},
    {"test_squeeze", 1},
    {"test_squeeze_negative_axes", 1},
    {"test_unsqueeze_axis_0", 1},
    {"test_unsqueeze_axis_1", 1},
    {"test_unsqueeze_axis_2", 1},
    {"test_unsqueeze_axis_3", 1},
    {"test_constant_pad", 1},
    {"test_shape", 1},
    {"test_shape_example", 1},
    {"test_shape_start_1", 1},
    {"test_shape_end_negative_1", 1},
    {"test_clip_default_int8_max", 1},
    {"test_clip_default_int8_min", 1},
    // Constant operands, Dropout at inference, computed matrix operands, more Shape and Unsqueeze forms.
    {"test_add", 1},
    {"test_add_uint8", 1},
    {"test_concat_1d_axis_0", 1},
    {"test_concat_1d_axis_negative_1", 1},
    {"test_concat_2d_axis_0", 1},
    {"test_concat_2d_axis_negative_1", 1},
    {"test_concat_2d_axis_negative_2", 1},
    {"test_concat_3d_axis_0", 1},
    {"test_concat_3d_axis_1", 1},
    {"test_concat_3d_axis_2", 1},
    {"test_concat_3d_axis_negative_1", 1},
    {"test_concat_3d_axis_negative_2", 1},
    {"test_concat_3d_axis_negative_3", 1},
    {"test_div", 1},
    {"test_div_bcast", 1},
    {"test_div_example", 1},
    {"test_dropout_default", 1},
    {"test_dropout_default_old", 1},
    {"test_dropout_default_ratio", 1},
    {"test_dropout_default_ratio", 2},
    {"test_dropout_random_old", 1},
    {"test_matmul_3d", 2},
    {"test_mul", 1},
    {"test_mul_bcast", 1},
    {"test_mul_example", 1},
    {"test_mul_uint8", 1},
    {"test_shape_clip_end", 1},
    {"test_shape_clip_start", 1},
    {"test_shape_end_1", 1},
    {"test_shape_start_1_end_2", 1},
    {"test_shape_start_1_end_negative_1", 1},
    {"test_shape_start_negative_1", 1},
    {"test_sub", 1},
    {"test_sub_bcast", 1},
    {"test_sub_example", 1},
    {"test_sub_uint8", 1},
    {"test_unsqueeze_negative_axes", 1},
    {"test_unsqueeze_three_axes", 1},
    {"test_unsqueeze_two_axes", 1},
    {"test_unsqueeze_unsorted_axes", 1},
    // Transformer and modern-CNN operators.
    {"test_sqrt", 1},
    {"test_sqrt_example", 1},
    {"test_reciprocal", 1},
    {"test_reciprocal_example", 1},
    {"test_erf", 1},
    {"test_exp", 1},
    {"test_exp_example", 1},
    {"test_neg", 1},
    {"test_abs", 1},
    {"test_pow_bcast_scalar", 1},
    {"test_layer_normalization_2d_axis0", 1, 1},
    {"test_layer_normalization_2d_axis_negative_1", 1, 1},
    {"test_layer_normalization_3d_axis1_epsilon", 1, 1},
    {"test_layer_normalization_3d_axis_negative_2_epsilon", 1, 1},
    {"test_layer_normalization_4d_axis2", 1, 1},
    {"test_layer_normalization_4d_axis_negative_1", 1, 1},
    {"test_layer_normalization_default_axis", 1, 1},
    {"test_expand_dim_changed", 1},
    {"test_expand_dim_unchanged", 1},
};

INSTANTIATE_TEST_SUITE_P(Onnx, NodeTest, ::testing::ValuesIn(kSupported), testsupport::PrintedName());

// Gather of a computed value by constant indices (on both engines, below).
const Case kGather[] = {
    {"test_gather_0", 1},
    {"test_gather_1", 1},
    {"test_gather_2d_indices", 1},
    {"test_gather_negative_indices", 1},
};

// A second instantiation of the same fixture needs its own prefix, because googletest builds the
// full test name from prefix, fixture and parameter.
INSTANTIATE_TEST_SUITE_P(OnnxGather, NodeTest, ::testing::ValuesIn(kGather), testsupport::PrintedName());

// Node tests of operators or attributes the engine does not offer: refused at build, with the
// reason in the last-error text, never a wrong result or a crash.
struct Refused {
  // Carries the same "test_" prefix as in Case, for the same cut in PrintTo.
  const char* name;
  // Matched as a case-sensitive substring, so a rewording of the engine's message passes as long
  // as this word survives.
  const char* text;  // part of the expected error text
};

// No input count is printed here: each name occurs once in the table, and the test always keeps
// one input.
void PrintTo(const Refused& c, std::ostream* os) {
  *os << std::string(c.name).substr(5);
}

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, FailsBuildWithReadableError) {
  const Refused c = GetParam();
  zdl_test::ZdlRunner runner;
  // Weights and other operands become constants just as for the supported cases, so the refusal is
  // not about a computed operand. No output limit is passed, which matters for the max pooling row
  // with argmax: its second output has to remain for the engine to refuse it.
  EXPECT_FALSE(runner.build(fold_inputs(kNodeTests + c.name, 1), zdl::DlSystem::Runtime_t::CPU_FLOAT32));
  // This runs even if the build wrongly succeeded. An empty error text fails as well, since none
  // of the expected words can be found in it.
  EXPECT_NE(runner.error.find(c.text), std::string::npos) << runner.error;
}

// The text names the one property that is refused. test_gemm_all_attributes, for example, expects
// "transA" because alpha, beta and transB each have a passing case in kSupported. "2D" serves both
// the 1D and the 3D windows.
const Refused kRefused[] = {
    {"test_convtranspose_3d", "2D"},
    {"test_basic_convinteger", "ConvInteger"},
    {"test_resize_upsample_scales_cubic", "cubic"},
    {"test_resize_tf_crop_and_resize", "tf_crop_and_resize"},
    {"test_averagepool_3d_default", "2D"},
    {"test_maxpool_1d_default", "2D"},
    {"test_maxpool_with_argmax_2d_precomputed_pads", "indices"},
    {"test_gemm_transposeA", "transA"},
    {"test_gemm_all_attributes", "transA"},
    {"test_batchnorm_example_training_mode", "training"},
    {"test_convtranspose_1d", "2D"},
};

INSTANTIATE_TEST_SUITE_P(Onnx, RefusedTest, ::testing::ValuesIn(kRefused), testsupport::PrintedName());

// The same node tests on the GPU engine: it runs every one the float engine does. Its tensors are
// stored as half floats (11 significant bits: a relative step of 2^-11 per stored value),
// arithmetic is in float: a result may be off by a few steps of its own size and of the values it
// was made of, hence 4e-3 * (1 + |expected|). (softmax_large_number could not pass here: its
// inputs near 10000 are 8 apart in half floats, so the differences the softmax is about are gone.)
class GpuNodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(GpuNodeTest, MatchesReferenceWithinHalfFloatStorage) {
  // An expected 10 may be off by 4e-3 + 4e-2 = 0.044, forty times what the CPU suite allows. Near
  // 1, the absolute part alone is about eight half-float steps of 2^-11.
  expect_node_test(GetParam(), zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID, 4e-3f, 4e-3f);
}

// The prefix can be the same as in the CPU suite because the fixture name differs.
INSTANTIATE_TEST_SUITE_P(Onnx, GpuNodeTest, ::testing::ValuesIn(kSupported), testsupport::PrintedName());
INSTANTIATE_TEST_SUITE_P(OnnxGather, GpuNodeTest, ::testing::ValuesIn(kGather), testsupport::PrintedName());

}  // namespace
