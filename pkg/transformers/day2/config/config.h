#pragma once
// The day-2 template store and its renderer: the client settings templates of
// the day-2 executors, kept apart from the workload templates.

#include <string_view>

#include "pkg/config/config.h"

namespace ostrel::transformers::day2::config {

using ::ostrel::config::Buffer;

// The store generated from the templates below pkg/transformers/day2/config.
const embedfs::FileSystem& Assets();

// CreateConfigBuffer over the day-2 store; errors carry the operation
// "config.CreateDay2Configs".
Buffer CreateConfigBuffer(std::string_view path, const tmpl::Value& settings);

template <class T>
  requires(!std::is_same_v<T, tmpl::Value>)
Buffer CreateConfigBuffer(std::string_view path, const T& settings) {
  return CreateConfigBuffer(path, tmpl::ToValue(settings));
}

}  // namespace ostrel::transformers::day2::config
