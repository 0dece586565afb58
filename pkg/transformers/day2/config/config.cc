#include "pkg/transformers/day2/config/config.h"

namespace ostrel::transformers::day2::config {

Buffer CreateConfigBuffer(std::string_view path, const tmpl::Value& settings) {
  return ::ostrel::config::RenderFrom(Assets(), "config.CreateDay2Configs", path, settings);
}

}  // namespace ostrel::transformers::day2::config
