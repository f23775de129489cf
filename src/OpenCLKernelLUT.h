#pragma once
// Applies a 3D LUT to an image with OpenCL, falling back to a CPU path for
// float pixels when OpenCL is not usable.
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <mutex>
#include <string>

// The kernel "apply_lut" in OpenCL C.
const std::string& openCLLutKernelSource();

class OpenCLProcessorLUT {
public:
    OpenCLProcessorLUT() = default;
    ~OpenCLProcessorLUT();
    OpenCLProcessorLUT(const OpenCLProcessorLUT&) = delete;
    OpenCLProcessorLUT& operator=(const OpenCLProcessorLUT&) = delete;

    // Finds a device (GPU first, then CPU) and builds the kernel for it.
    // "" on success, else the text of the last failure.
    std::string InitOpenCL();
    // Context, program, queue and kernel for `device`. "" on success.
    std::string TryBuild();
    // Applies lut (lutSize^3 RGBA float entries, red fastest) from src to
    // dst. Pixel sizes are in bytes (4, 8 or 16 for 4 components). Without
    // OpenCL, float pixels are written in dst's own format; a pair of formats
    // that path cannot write, or a null src or dst, gives an error text and
    // leaves dst as it is. Calls on one processor must not overlap.
    std::string RunOpenCLPlugin(int width, int height, void* src, void* dst, bool flip, const float* lut, int lutSize,
                                float blend, float inputMin, float inputMax, int srcPixelBytes,
                                int srcPixelComponents, int dstPixelBytes, int dstPixelComponents);

    bool ok = true;
    cl_context context = nullptr;
    cl_program program = nullptr;
    cl_kernel kernel = nullptr;
    cl_command_queue queue = nullptr;
    cl_device_id device = nullptr;
    std::mutex initMutex;
};

// code 0: ""; otherwise " <error name> <label> " and ok = false.
std::string CheckError(long code, const char* label, bool& ok);
std::string getErrorString(int code);
const char* getErrorString(long code);
// Shows an error box for a non-zero code; returns at once.
void checkError(int code);
