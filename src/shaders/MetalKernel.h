#pragma once
// The Metal 3D-LUT kernel and its launcher.
#include <string>

// The kernel "apply_lut" in Metal shading language. The same text compiles as
// OpenCL C, which is how the device stand-in on machines without Metal runs it.
const std::string& metalLutKernelSource();

// Applies lut (lutSize^3 float4 entries, red fastest) to the pixels in the
// Metal buffer passed as input, writing the Metal buffer passed as output.
// Pixels are four elements B, G, R, A (half floats when is16F). queue is a
// Metal command queue or null. Returns "" on success, else an error text.
std::string RunMetalKernel(void* queue, void* unused, float* lut, int width, int height, float* input, float* output,
                           int lutSize, float blend, float inputRange0, float inputRange1, int pixelCount, bool is16F,
                           bool isBGRA);
