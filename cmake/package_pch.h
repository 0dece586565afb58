// The headers nearly every package source includes, precompiled once per test
// tree for the operator's package libraries (cmake/Ostrel.cmake): the standard
// library's common parts and the JSON library. Only headers from outside the
// repository belong here.
#include <algorithm>
#include <atomic>
#include <chrono>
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

#include <nlohmann/json.hpp>
