#pragma once
// Kernel-source text shared by the OpenCL and the Metal 3D-LUT kernels.

// Defines qvMapped(v, inputRange0, scale): a channel mapped into the input
// range and clamped to 0..1, non-finite channels included; qvIsFinite(v); and
// qvTetrahedral(lut, n, r, g, b): the colour at (r, g, b), each already mapped
// and clamped, by tetrahedral interpolation in the n^3 grid (red fastest).
// The including source defines QV_LUT_SPACE as the grid's address space and
// QV_FLOAT_BITS(v) as a float's bits as a uint. Valid OpenCL C and Metal
// shading language alike.
extern const char* const kLutInterpolationSource;
