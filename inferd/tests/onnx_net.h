#pragma once

// Tiny network files with known results, written with the ONNX protobuf classes, for the tests of
// the runner, the model and the daemon.

#include <cstdint>
#include <string>
#include <vector>

namespace testnet {

// A network whose single output [1, outputs.size()] is `outputs` whatever its input of shape
// `input_shape` (rank 4, [1, C, H, W]): the input's plane means pass through zero weights and the
// bias carries the values. Quantised: the input and the weights pass through 8-bit quantisation
// (the DSP engine takes only quantised networks); the bias, and so the outputs, stay exact.
std::string constant_network(const std::vector<int64_t>& input_shape, const std::vector<float>& outputs,
                             bool quantised);

// One term of a halves network: output[output] += weight * (mean of the left (half 0) or right
// (half 1) half of input plane `plane`).
struct HalfTerm {
  int plane, half, output;
  float weight;
};

// A quantised network over an input [1, C, H, W] whose output [1, bias.size()] is `bias` plus the
// terms: it sees how bright each side of each plane is. The input passes through 8-bit quantisation
// (steps of 1/128), weights must be multiples of 1/128 in [-1, 127/128].
std::string halves_network(const std::vector<int64_t>& input_shape, const std::vector<float>& bias,
                           const std::vector<HalfTerm>& terms);

// A float network whose output [1, n] is its input of any shape (n = product of the dimensions),
// or its input in the given output shape of the same product.
std::string reshape_network(const std::vector<int64_t>& input_shape, std::vector<int64_t> output_shape = {});

// A float network with inputs "x", "desire", "traffic", "recurrent" (in this order), each [1, n_i],
// whose single output [1, sum n_i] concatenates them in the order x, desire, traffic, recurrent.
std::string concat_network(const std::vector<int64_t>& sizes);

// A float network with one input [1, n] and two outputs, both copies of it.
std::string two_output_network(int64_t n);

// Writes `bytes` to `path`; false on failure.
bool write_file(const std::string& path, const std::string& bytes);

}  // namespace testnet
