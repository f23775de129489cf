#pragma once
// The most heap a process holds at once, where a sanitizer's allocator
// reports every allocation. Under AddressSanitizer the resident size says
// little: freed blocks wait in its quarantine and stay resident.
namespace qv::test {

// Whether heap peaks can be counted in this build.
bool heapPeakCounted();
// Starts counting from what is held now (once per process: the count hooks
// into the allocator).
void startHeapPeak();
// The most heap held at once since startHeapPeak, above what was held then;
// -1 when not counted.
long heapPeakKilobytes();

}  // namespace qv::test
