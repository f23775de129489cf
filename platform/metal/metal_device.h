#pragma once
// Stand-in for the Metal compute objects the LUT kernel uses. Objects are
// reference counted like their Metal counterparts (shared_ptr in place of
// retain/release). Kernel sources are handed to OpenCL: a source meant for
// this device must therefore also compile as OpenCL C (the Metal spelling is
// selected by __METAL_VERSION__). Arguments bound at Metal buffer indices are
// passed to the kernel in ascending index order.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qv::mtl {

struct Size {
    std::size_t width = 1;
    std::size_t height = 1;
    std::size_t depth = 1;
};

// Memory shared by host and device (the shared storage mode).
class Buffer {
public:
    explicit Buffer(std::size_t length);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* contents() { return bytes_; }
    const void* contents() const { return bytes_; }
    std::size_t length() const { return length_; }

private:
    void* bytes_ = nullptr;
    std::size_t length_ = 0;
};

struct CompileOptions {
    bool fastMathEnabled = true;
};

struct DeviceState;  // the OpenCL objects behind a device

class Library;
class Function;
class ComputePipelineState;
class CommandQueue;
class CommandBuffer;
class ComputeCommandEncoder;

class Device {
public:
    explicit Device(std::shared_ptr<DeviceState> state);
    ~Device();

    std::string name() const;
    // Null when the queue cannot be made.
    std::shared_ptr<CommandQueue> newCommandQueue(std::size_t maxCommandBufferCount);
    // Null with error set to the compiler's log on failure.
    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, const CompileOptions& options,
                                                  std::string& error);
    std::shared_ptr<ComputePipelineState> newComputePipelineState(const std::shared_ptr<Function>& function,
                                                                  std::string& error);
    std::shared_ptr<Buffer> newBuffer(std::size_t length);
    std::shared_ptr<Buffer> newBuffer(const void* bytes, std::size_t length);

private:
    std::shared_ptr<DeviceState> state_;
};

// The system's default device; null when no compute device is present.
std::shared_ptr<Device> createSystemDefaultDevice();

class Library : public std::enable_shared_from_this<Library> {
public:
    Library(std::shared_ptr<DeviceState> state, void* program);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // Null when the library has no kernel of that name.
    std::shared_ptr<Function> newFunctionWithName(const std::string& name) const;

private:
    friend class Function;
    std::shared_ptr<DeviceState> state_;
    void* program_;  // cl_program
};

class Function {
public:
    Function(std::shared_ptr<const Library> library, std::string name)
        : library_(std::move(library)), name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void* program() const { return library_->program_; }

private:
    std::shared_ptr<const Library> library_;
    std::string name_;
};

class ComputePipelineState {
public:
    ComputePipelineState(std::shared_ptr<Function> function, void* kernel, std::size_t executionWidth);
    ~ComputePipelineState();
    ComputePipelineState(const ComputePipelineState&) = delete;
    ComputePipelineState& operator=(const ComputePipelineState&) = delete;
    std::size_t threadExecutionWidth() const { return executionWidth_; }
    void* kernel() const { return kernel_; }

private:
    std::shared_ptr<Function> function_;
    void* kernel_;  // cl_kernel
    std::size_t executionWidth_;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    CommandQueue(std::shared_ptr<DeviceState> state, void* queue, std::size_t maxCommandBufferCount);
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;
    std::shared_ptr<CommandBuffer> commandBuffer();
    std::size_t maxCommandBufferCount() const { return maxCommandBufferCount_; }

private:
    friend class CommandBuffer;
    std::shared_ptr<DeviceState> state_;
    void* queue_;  // cl_command_queue
    std::size_t maxCommandBufferCount_;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Completed, Error };

struct Dispatch {
    std::shared_ptr<ComputePipelineState> pipeline;
    Size threadgroups;
    Size threadsPerThreadgroup;
    struct Binding {
        std::size_t index = 0;
        Buffer* buffer = nullptr;
        std::size_t offset = 0;
        std::vector<unsigned char> bytes;  // set for values passed by value
    };
    std::vector<Binding> bindings;
};

class ComputeCommandEncoder {
public:
    explicit ComputeCommandEncoder(CommandBuffer& owner) : owner_(owner) {}
    void setComputePipelineState(std::shared_ptr<ComputePipelineState> pipeline);
    // Binds a buffer the caller keeps alive until the command buffer completes.
    void setBuffer(Buffer* buffer, std::size_t offset, std::size_t index);
    void setBytes(const void* bytes, std::size_t length, std::size_t index);
    void dispatchThreadgroups(Size threadgroups, Size threadsPerThreadgroup);
    void endEncoding();

private:
    Dispatch::Binding& slot(std::size_t index);
    CommandBuffer& owner_;
    std::shared_ptr<ComputePipelineState> pipeline_;
    std::vector<Dispatch::Binding> bindings_;
};

class CommandBuffer {
public:
    explicit CommandBuffer(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    void setLabel(std::string label) { label_ = std::move(label); }
    const std::string& label() const { return label_; }
    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder();
    void commit();
    void waitUntilCompleted();
    CommandBufferStatus status() const { return status_; }
    const std::string& error() const { return error_; }
    const std::vector<Dispatch>& dispatches() const { return dispatches_; }

private:
    friend class ComputeCommandEncoder;
    void fail(std::string text);
    std::shared_ptr<CommandQueue> queue_;
    std::string label_;
    std::vector<std::shared_ptr<ComputeCommandEncoder>> encoders_;
    std::vector<Dispatch> dispatches_;
    std::vector<void*> inFlight_;  // cl_mem wrappers of the bound buffers
    CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
    std::string error_;
};

// What the last completed command buffer of this process dispatched, so that
// callers can check grid shapes.
std::vector<Dispatch> lastCompletedDispatches();

}  // namespace qv::mtl
