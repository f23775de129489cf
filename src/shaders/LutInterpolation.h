#pragma once
// Kernel-source text shared by the OpenCL and the Metal 3D-LUT kernels.

// Defines qvTetrahedral(lut, n, r, g, b): the colour at (r, g, b), each
// already mapped and clamped to 0..1, by tetrahedral interpolation in the
// n^3 grid (red fastest). The including source defines QV_LUT_SPACE as the
// grid's address space. Valid OpenCL C and Metal shading language alike.
extern const char* const kLutInterpolationSource;
