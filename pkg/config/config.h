#pragma once
// Rendering of the embedded configuration templates, and the interface every
// component configuration builder implements.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/embedfs/embedfs.h"
#include "platform/json/raw.h"
#include "platform/template/fields.h"
#include "platform/template/value.h"

namespace ostrel::config {

// The store of the configuration engine's templates (generated at build time
// from the templates below pkg/config).
const embedfs::FileSystem& Assets();

// What a render produced: on failure err is set and text holds the output
// written before the failing action (empty when the template did not open or
// parse).
struct Buffer {
  std::string text;
  errors::ErrorValue err;
};

// Opens path in the store, parses it as a template named path (as given) and
// executes it with settings. Errors carry the operation
// "config.CreateConfigBuffer", the failure's text as message, no cause, no kind.
Buffer CreateConfigBuffer(std::string_view path, const tmpl::Value& settings);

template <class T>
  requires(!std::is_same_v<T, tmpl::Value>)
Buffer CreateConfigBuffer(std::string_view path, const T& settings) {
  return CreateConfigBuffer(path, tmpl::ToValue(settings));
}

// CreateConfigBuffer as a result: the text, or the render's error (the output
// written before a failure is dropped).
errors::Result<std::string> Render(std::string_view path, const tmpl::Value& settings);

// In a function that returns an errors::Result or errors::Status: returns
// the error of expr, itself a Result or Status, when it holds one.
#define OSTREL_TRY(expr)                                              \
  do {                                                                \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// The steps of CreateConfigBuffer over any store, reported under op.
Buffer RenderFrom(const embedfs::FileSystem& store, const char* op, std::string_view path,
                  const tmpl::Value& settings);

// File name -> file text.
using Files = std::map<std::string, std::string>;

// A component's configuration: Pod gives the data of "%s-init-config", Shared
// that of "%s-shared-config". Workload builders call Shared, then Pod, and stop
// at the first error.
class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual errors::Result<Files> Pod() = 0;
  virtual errors::Result<Files> Shared() = 0;
};

// Runs a component's configuration as the workload builders do: Shared, then
// Pod, stopping at the first error. On success returns the ConfigMaps
// "<name>-shared-config" and "<name>-init-config" in namespace, in this order,
// with no other metadata.
errors::Result<std::vector<json::Raw>> BuildConfigMaps(Configuration& configuration, std::string_view name,
                                                       std::string_view ns);

}  // namespace ostrel::config
