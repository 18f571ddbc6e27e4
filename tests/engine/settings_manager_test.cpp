#include "engine/settings_manager.h"

#include <gtest/gtest.h>

TEST(SettingsManager, Placeholder) {
    SUCCEED();
}
