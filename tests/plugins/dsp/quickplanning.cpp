#include <gtest/gtest.h>

#include "vecfft.h"

namespace {

// Every test runs in a process of its own: plans made at once keep each one short
// (measured plans cost up to a second per new size) and transform the same.
class QuickPlanning : public ::testing::Environment
{
public:
    void SetUp() override { vec::setFftPlanning(vec::FftPlanning::Estimate); }
};

const ::testing::Environment* const quickPlanning = ::testing::AddGlobalTestEnvironment(new QuickPlanning);

} // namespace
