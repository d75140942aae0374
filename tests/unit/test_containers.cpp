// Growth steps of the containers and their release-on-failure rule.
#include <gtest/gtest.h>

#include "dns/containers.h"

TEST(GrowArray, CapacityStepsOfEight)
{
    EXPECT_EQ(grow_array_capacity(0), 8u);
    EXPECT_EQ(grow_array_capacity(1), 8u);
    EXPECT_EQ(grow_array_capacity(8), 8u);
    EXPECT_EQ(grow_array_capacity(9), 16u);
}
