/*
 * Implements the compute device objects on top of OpenCL. findDevice picks a device and context,
 * which DeviceState shares among the device, its libraries and its queues. Encoders only record
 * dispatches and bindings into their command buffer. commit wraps each bound host buffer in a
 * cl_mem that uses the host memory, sets kernel arguments in ascending index order and enqueues
 * every dispatch. waitUntilCompleted finishes the queue, maps each wrapper so the host memory is
 * current, releases the wrappers, and then publishes a copy of the dispatches, with device objects
 * removed, under a mutex for lastCompletedDispatches.
 */
#include "metal_device.h"

#include <CL/cl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace qv::mtl {

// Shared by the device, libraries and queues through shared_ptr, so the context is released only
// when the last of them is gone.
struct DeviceState {
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    std::string name;
    ~DeviceState() {
        if (context) clReleaseContext(context);
    }
};

namespace {

// Apple GPUs run 32 threads per SIMD group; keep the same grid shapes here.
constexpr std::size_t kThreadExecutionWidth = 32;

// For example, codeText("Cannot map a buffer", -4) gives "Cannot map a buffer (OpenCL error -4)".
std::string codeText(const char* what, cl_int code) {
    return std::string(what) + " (OpenCL error " + std::to_string(code) + ")";
}

// GPU devices are tried on every platform before any CPU device. A platform without a device of
// that type, or whose context cannot be created, is skipped. Null when there are no platforms or
// none succeeds.
std::shared_ptr<DeviceState> findDevice() {
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) return nullptr;
    std::vector<cl_platform_id> platforms(platformCount);
    if (clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS) return nullptr;
    for (cl_device_type type : {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU}) {
        for (cl_platform_id platform : platforms) {
            cl_device_id device = nullptr;
            if (clGetDeviceIDs(platform, type, 1, &device, nullptr) != CL_SUCCESS || !device) continue;
            cl_int err = CL_SUCCESS;
            cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
            if (err != CL_SUCCESS || !context) continue;
            auto state = std::make_shared<DeviceState>();
            state->device = device;
            state->context = context;
            // The zeroed buffer, read with one byte held back, always ends in a terminator, and
            // the name stays empty if the query fails.
            char name[256] = {};
            clGetDeviceInfo(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
            state->name = name;
            return state;
        }
    }
    return nullptr;
}

// A function-local static is built on first use, which avoids static initialization order problems
// for the process-wide record.
std::mutex& recordMutex() {
    static std::mutex m;
    return m;
}

// Holds the dispatches of whichever command buffer completed last, across all queues; it is only
// touched under recordMutex.
std::vector<Dispatch>& lastRecord() {
    static std::vector<Dispatch> record;
    return record;
}

}  // namespace

// Rounds up to a whole number of 4096-byte pages, with one page minimum: length 0 allocates 4096
// and length 5000 allocates 8192. aligned_alloc needs the size to be a multiple of the alignment.
// The padding is zeroed too, while length_ keeps the requested length.
Buffer::Buffer(std::size_t length) : length_(length) {
    // Page-aligned so the device can use the memory in place.
    const std::size_t rounded = std::max<std::size_t>(4096, (length + 4095) / 4096 * 4096);
    bytes_ = std::aligned_alloc(4096, rounded);
    if (!bytes_) throw std::bad_alloc();
    std::memset(bytes_, 0, rounded);
}

// Matches aligned_alloc, whose memory is released with free.
Buffer::~Buffer() { std::free(bytes_); }

Device::Device(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
Device::~Device() = default;

std::string Device::name() const { return state_->name; }

// The lambda runs once, under thread-safe static initialization. A failed search is cached, so
// later calls also return null without searching again.
std::shared_ptr<Device> createSystemDefaultDevice() {
    // One device per process, as the system hands out; kept until exit so
    // that no OpenCL object is released during static destruction.
    static auto* device = new std::shared_ptr<Device>([] {
        auto state = findDevice();
        return state ? std::make_shared<Device>(state) : nullptr;
    }());
    return *device;
}

std::shared_ptr<CommandQueue> Device::newCommandQueue(std::size_t maxCommandBufferCount) {
    // A zero count gives null. Otherwise the count is only stored and reported by
    // maxCommandBufferCount.
    if (maxCommandBufferCount == 0) return nullptr;
    cl_int err = CL_SUCCESS;
    cl_command_queue queue = clCreateCommandQueue(state_->context, state_->device, 0, &err);
    if (err != CL_SUCCESS || !queue) return nullptr;
    return std::make_shared<CommandQueue>(state_, queue, maxCommandBufferCount);
}

std::shared_ptr<Library> Device::newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                      std::string& error) {
    const char* text = source.c_str();
    const std::size_t length = source.size();
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithSource(state_->context, 1, &text, &length, &err);
    if (err != CL_SUCCESS || !program) {
        error = codeText("Cannot create the library", err);
        return nullptr;
    }
    // Fast math maps to the relaxed-math build flag; otherwise the program builds with no options.
    err = clBuildProgram(program, 1, &state_->device, options.fastMathEnabled ? "-cl-fast-relaxed-math" : "",
                         nullptr, nullptr);
    if (err != CL_SUCCESS) {
        // On build failure the log is read in two calls, size first, then text.
        std::size_t logSize = 0;
        clGetProgramBuildInfo(program, state_->device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
        std::string log(logSize, '\0');
        if (logSize) clGetProgramBuildInfo(program, state_->device, CL_PROGRAM_BUILD_LOG, logSize, log.data(), nullptr);
        while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
        error = log.empty() ? codeText("Compilation failed", err) : "Compilation failed: \n" + log;
        // The program is released on failure; on success the Library takes ownership and releases
        // it in its destructor.
        clReleaseProgram(program);
        return nullptr;
    }
    return std::make_shared<Library>(state_, program);
}

std::shared_ptr<ComputePipelineState> Device::newComputePipelineState(const std::shared_ptr<Function>& function,
                                                                      std::string& error) {
    if (!function) {
        error = "No function given for the compute pipeline";
        return nullptr;
    }
    cl_int err = CL_SUCCESS;
    // A new kernel is created from the function's program for each pipeline, so each pipeline owns
    // and releases its own kernel.
    cl_kernel kernel = clCreateKernel(static_cast<cl_program>(function->program()), function->name().c_str(), &err);
    if (err != CL_SUCCESS || !kernel) {
        error = codeText(("Cannot create a compute pipeline for " + function->name()).c_str(), err);
        return nullptr;
    }
    // The execution width is the fixed 32, whatever the device reports.
    return std::make_shared<ComputePipelineState>(function, kernel, kThreadExecutionWidth);
}

std::shared_ptr<Buffer> Device::newBuffer(std::size_t length) { return std::make_shared<Buffer>(length); }

std::shared_ptr<Buffer> Device::newBuffer(const void* bytes, std::size_t length) {
    auto buffer = std::make_shared<Buffer>(length);
    // Skipping the copy for length 0 lets a null source pointer go with an empty buffer.
    if (length) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

Library::Library(std::shared_ptr<DeviceState> state, void* program) : state_(std::move(state)), program_(program) {}
Library::~Library() { clReleaseProgram(static_cast<cl_program>(program_)); }

std::shared_ptr<Function> Library::newFunctionWithName(const std::string& name) const {
    cl_int err = CL_SUCCESS;
    // The probe kernel only checks that a kernel of that name exists and is released at once;
    // pipelines create their own.
    cl_kernel probe = clCreateKernel(static_cast<cl_program>(program_), name.c_str(), &err);
    if (err != CL_SUCCESS || !probe) return nullptr;
    clReleaseKernel(probe);
    // The function keeps the library (and its program) alive.
    return std::make_shared<Function>(shared_from_this(), name);
}

ComputePipelineState::ComputePipelineState(std::shared_ptr<Function> function, void* kernel,
                                           std::size_t executionWidth)
    : function_(std::move(function)), kernel_(kernel), executionWidth_(executionWidth) {}
ComputePipelineState::~ComputePipelineState() { clReleaseKernel(static_cast<cl_kernel>(kernel_)); }

CommandQueue::CommandQueue(std::shared_ptr<DeviceState> state, void* queue, std::size_t maxCommandBufferCount)
    : state_(std::move(state)), queue_(queue), maxCommandBufferCount_(maxCommandBufferCount) {}
// Finishing first lets queued work complete before the queue is released.
CommandQueue::~CommandQueue() {
    clFinish(static_cast<cl_command_queue>(queue_));
    clReleaseCommandQueue(static_cast<cl_command_queue>(queue_));
}

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
    return std::make_shared<CommandBuffer>(shared_from_this());
}

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline) {
    pipeline_ = std::move(pipeline);
}

// A linear search keeps one binding per index. An unseen index is appended, so a later set call at
// the same index replaces the earlier one.
Dispatch::Binding& ComputeCommandEncoder::slot(std::size_t index) {
    for (auto& binding : bindings_)
        if (binding.index == index) return binding;
    bindings_.push_back({});
    bindings_.back().index = index;
    return bindings_.back();
}

void ComputeCommandEncoder::setBuffer(Buffer* buffer, std::size_t offset, std::size_t index) {
    Dispatch::Binding& binding = slot(index);
    binding.buffer = buffer;
    binding.offset = offset;
    // Clearing bytes leaves buffer as the only marker commit checks, so the binding is passed as
    // memory. The Buffer is not owned here.
    binding.bytes.clear();
}

void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, std::size_t index) {
    Dispatch::Binding& binding = slot(index);
    binding.buffer = nullptr;
    binding.offset = 0;
    // The bytes are copied now, so the caller's memory may change or go away right after this
    // call; a null buffer marks a by-value binding.
    const auto* first = static_cast<const unsigned char*>(bytes);
    binding.bytes.assign(first, first + length);
}

// Snapshots the current pipeline and bindings, so later set calls change only later dispatches.
// Sorting makes argument numbers follow ascending index order without gaps: indices 0, 2 and 5
// become kernel arguments 0, 1 and 2.
void ComputeCommandEncoder::dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup) {
    Dispatch dispatch;
    dispatch.pipeline = pipeline_;
    dispatch.threadgroups = threadgroups;
    dispatch.threadsPerThreadgroup = threadsPerThreadgroup;
    dispatch.bindings = bindings_;
    std::sort(dispatch.bindings.begin(), dispatch.bindings.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    owner_.dispatches_.push_back(std::move(dispatch));
}

// Nothing to do, since each dispatch is already stored in the owning command buffer.
void ComputeCommandEncoder::endEncoding() {}

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
    // The command buffer keeps its encoders alive, and each encoder refers back to it.
    encoders_.push_back(std::make_shared<ComputeCommandEncoder>(*this));
    return encoders_.back();
}

CommandBuffer::~CommandBuffer() {
    // A committed buffer is waited on first, so its wrappers are not released while the device may
    // still use them. A successful wait already clears inFlight_; after an error the wrappers are
    // still listed and are released here.
    if (status_ == CommandBufferStatus::Committed) waitUntilCompleted();
    for (void* mem : inFlight_) clReleaseMemObject(static_cast<cl_mem>(mem));
}

void CommandBuffer::fail(std::string text) {
    status_ = CommandBufferStatus::Error;
    error_ = std::move(text);
}

void CommandBuffer::commit() {
    // Only the first commit of a buffer does anything.
    if (status_ != CommandBufferStatus::NotEnqueued) return;
    auto queue = static_cast<cl_command_queue>(queue_->queue_);
    cl_context context = queue_->state_->context;
    // Set before the loop, so a failure part way through marks Error while earlier dispatches may
    // already be enqueued.
    status_ = CommandBufferStatus::Committed;
    for (const Dispatch& dispatch : dispatches_) {
        if (!dispatch.pipeline) return fail("Dispatch without a compute pipeline");
        auto kernel = static_cast<cl_kernel>(dispatch.pipeline->kernel());
        cl_uint argument = 0;
        for (const auto& binding : dispatch.bindings) {
            cl_int err = CL_SUCCESS;
            if (binding.buffer) {
                cl_mem mem = nullptr;
                // An offset equal to the length is allowed and yields a size of 0, which binds no
                // memory object.
                if (binding.offset > binding.buffer->length())
                    return fail("Buffer offset beyond the buffer at index " + std::to_string(binding.index));
                const std::size_t size = binding.buffer->length() - binding.offset;
                if (size > 0) {
                    void* host = static_cast<unsigned char*>(binding.buffer->contents()) + binding.offset;
                    // Using the host pointer lets the device work on the Buffer's own page-aligned
                    // memory instead of a copy.
                    mem = clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, size, host, &err);
                    if (err != CL_SUCCESS) return fail(codeText("Cannot map a buffer", err));
                    inFlight_.push_back(mem);
                }
                // For size 0 a null argument value is passed, which OpenCL takes as a null buffer
                // argument.
                err = clSetKernelArg(kernel, argument, sizeof(cl_mem), size > 0 ? &mem : nullptr);
            } else {
                err = clSetKernelArg(kernel, argument, binding.bytes.size(), binding.bytes.data());
            }
            if (err != CL_SUCCESS)
                return fail(codeText(("Cannot bind index " + std::to_string(binding.index)).c_str(), err));
            ++argument;
        }
        const Size& g = dispatch.threadgroups;
        const Size& t = dispatch.threadsPerThreadgroup;
        // A zero threadgroup count in any dimension skips the enqueue, although the arguments have
        // already been set.
        if (g.width * g.height * g.depth == 0) continue;
        // The global size is groups times threads per group: 4×1×1 groups of 32×1×1 threads gives
        // a global size of 128×1×1 and a local size of 32×1×1.
        const std::size_t global[3] = {g.width * t.width, g.height * t.height, g.depth * t.depth};
        const std::size_t local[3] = {t.width, t.height, t.depth};
        cl_int err = clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, nullptr);
        if (err != CL_SUCCESS) return fail(codeText("Cannot dispatch the kernel", err));
    }
    // Flushing submits the work without waiting; waitUntilCompleted does the waiting.
    clFlush(queue);
}

void CommandBuffer::waitUntilCompleted() {
    // After an error, finishing the queue lets already-enqueued work end. The wrappers stay for
    // the destructor, and no record is published.
    if (status_ == CommandBufferStatus::Error) {
        clFinish(static_cast<cl_command_queue>(queue_->queue_));
        return;
    }
    if (status_ != CommandBufferStatus::Committed) return;
    auto queue = static_cast<cl_command_queue>(queue_->queue_);
    cl_int err = clFinish(queue);
    // Mapping brings the host side of every shared buffer up to date.
    for (void* mem : inFlight_) {
        // Mapping stops at the first error, but every wrapper is still released below.
        if (err != CL_SUCCESS) break;
        std::size_t size = 0;
        clGetMemObjectInfo(static_cast<cl_mem>(mem), CL_MEM_SIZE, sizeof size, &size, nullptr);
        void* mapped = clEnqueueMapBuffer(queue, static_cast<cl_mem>(mem), CL_TRUE, CL_MAP_READ, 0, size, 0, nullptr,
                                          nullptr, &err);
        if (err == CL_SUCCESS)
            err = clEnqueueUnmapMemObject(queue, static_cast<cl_mem>(mem), mapped, 0, nullptr, nullptr);
    }
    // A final finish makes sure all unmaps are done before the wrappers are released.
    if (err == CL_SUCCESS) err = clFinish(queue);
    for (void* mem : inFlight_) clReleaseMemObject(static_cast<cl_mem>(mem));
    inFlight_.clear();
    if (err != CL_SUCCESS) return fail(codeText("The command buffer failed", err));
    status_ = CommandBufferStatus::Completed;
    // Only the shapes are published: pipelines and buffer pointers are cleared, while indices,
    // offsets and by-value bytes are kept.
    std::vector<Dispatch> shapes = dispatches_;
    for (Dispatch& d : shapes) {
        d.pipeline.reset();  // keep no device objects alive in the record
        for (auto& binding : d.bindings) binding.buffer = nullptr;
    }
    std::lock_guard<std::mutex> lock(recordMutex());
    lastRecord() = std::move(shapes);
}

std::vector<Dispatch> lastCompletedDispatches() {
    std::lock_guard<std::mutex> lock(recordMutex());
    // Returns a copy taken under the lock, so the caller's vector does not change when another
    // buffer completes.
    return lastRecord();
}

}  // namespace qv::mtl
