#pragma once
// Raw: a JSON value with value semantics (copying it copies the document) that
// can be declared in headers without the JSON parser's header. Records use it
// for free-form parts and for Kubernetes types carried as they are.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::json {

class Raw {
 public:
  Raw();  // null
  Raw(const nlohmann::ordered_json& v);
  Raw(nlohmann::ordered_json&& v);
  Raw(const Raw& other);
  Raw(Raw&& other) noexcept;
  Raw& operator=(const Raw& other);
  Raw& operator=(Raw&& other) noexcept;
  ~Raw();

  bool IsNull() const;
  const nlohmann::ordered_json& Get() const;
  nlohmann::ordered_json& Mutable();

  friend bool operator==(const Raw& a, const Raw& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> v_;  // never null
};

}  // namespace ostrel::json
