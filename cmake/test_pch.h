// The headers nearly every test program includes, precompiled once per build tree
// (cmake/Ostrel.cmake): the standard library's common parts, GoogleTest and the
// JSON library. Only headers from outside the repository belong here, so that a
// change in the tree never rebuilds every test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
