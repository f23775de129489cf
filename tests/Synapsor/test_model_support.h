#pragma once
// Shared by the model back-end suites: fixture networks, a temporary root for
// the runner's "model.mlmodel", and captured standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "temp_root.h"
#include "test_files.h"

namespace model_test {

using qv::test::readFile;

// A network from the fixtures that make_test_models.py writes.
inline std::string fixture(const std::string& name) {
    const std::string bytes = readFile(std::filesystem::path(QV_TEST_MODEL_DIR) / name);
    if (bytes.empty()) ADD_FAILURE() << "missing fixture " << name;
    return bytes;
}

// An interleaved RGB image whose first channel at (x, y) is x + 10 y.
inline std::vector<float> rampImage(int width, int height) {
    std::vector<float> v(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = &v[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<float>(x + 10 * y);
            p[1] = -1.0f;
            p[2] = 7.0f;
        }
    return v;
}

class WithTempRoot : public testing::Test {
protected:
    qv::test::TempRoot root;
};

}  // namespace model_test
