// Headers nearly every test source includes and none of them changes: the
// test binaries are compiled against one precompiled build of them
// (hx_test_pch, cmake/Testing.cmake) instead of parsing them in each source.
// Only system and third-party headers belong here: a project header would make
// every test recompile, and miss the compiler cache, whenever it changes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
