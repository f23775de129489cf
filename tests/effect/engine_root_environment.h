#pragma once
// One temporary root for a whole test process, with the online services kept
// on loopback: the effect's engine lives until the process exits.
#include <gtest/gtest.h>

#include <memory>

#include "offline_services.h"
#include "temp_root.h"

class EngineRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = std::make_unique<qv::test::TempRoot>();
        qv::test::prepareOfflineEngine();
    }
    void TearDown() override { root.reset(); }
    std::unique_ptr<qv::test::TempRoot> root;
};
