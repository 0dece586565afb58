#include "pkg/config/config.h"

#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/json/json.h"
#include "platform/template/template.h"

namespace ostrel::config {
namespace {

// Parsed templates by store and path as the caller spelt it. The stores are
// the embedded ones, fixed for the process's life, so a template is read,
// inflated and parsed once; every reconcile renders its configuration anew.
class ParsedTemplates {
 public:
  std::optional<tmpl::Template> Find(const embedfs::FileSystem& store, std::string_view path) const {
    std::shared_lock l(mu_);
    auto it = held_.find(Key{&store, std::string(path)});
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const embedfs::FileSystem& store, std::string_view path, const tmpl::Template& t) {
    std::unique_lock l(mu_);
    held_.emplace(Key{&store, std::string(path)}, t);
  }

 private:
  using Key = std::pair<const embedfs::FileSystem*, std::string>;
  mutable std::shared_mutex mu_;  // guards held_
  std::map<Key, tmpl::Template> held_;
};

ParsedTemplates& Parsed() {
  static ParsedTemplates* p = new ParsedTemplates();  // never destroyed: renders may run during exit
  return *p;
}

}  // namespace

Buffer RenderFrom(const embedfs::FileSystem& store, const char* op, std::string_view path,
                  const tmpl::Value& settings) {
  Buffer b;
  auto fail = [&](std::string text) {
    b.err = errors::E(errors::Op(op), text);
    return std::move(b);
  };
  std::optional<tmpl::Template> t = Parsed().Find(store, path);
  if (!t) {
    auto file = store.Open(path);
    if (!file) return fail(file.error().text);
    auto text = file->ReadAll();
    if (!text) return fail(text.error().text);
    // Named as the caller wrote the path, so failure texts point at the
    // caller's spelling, not the cleaned one.
    auto parsed = tmpl::Template::Parse(std::string(path), *text);
    if (!parsed) return fail(parsed.error().text);
    Parsed().Keep(store, path, *parsed);
    t = std::move(*parsed);
  }
  if (auto r = t->Execute(settings, b.text); !r) return fail(r.error().text);
  return b;
}

Buffer CreateConfigBuffer(std::string_view path, const tmpl::Value& settings) {
  return RenderFrom(Assets(), "config.CreateConfigBuffer", path, settings);
}

errors::Result<std::string> Render(std::string_view path, const tmpl::Value& settings) {
  Buffer b = CreateConfigBuffer(path, settings);
  if (b.err) return std::unexpected(b.err);
  return std::move(b.text);
}

namespace {
json::Raw ConfigMap(std::string name, std::string_view ns, const Files& data) {
  json::Value cm = json::Value::object();
  cm["apiVersion"] = "v1";
  cm["kind"] = "ConfigMap";
  cm["metadata"] = json::Value::object();
  cm["metadata"]["name"] = std::move(name);
  cm["metadata"]["namespace"] = std::string(ns);
  cm["data"] = json::Value::object();
  for (const auto& [k, v] : data) cm["data"][k] = v;
  return json::Raw(std::move(cm));
}
}  // namespace

errors::Result<std::vector<json::Raw>> BuildConfigMaps(Configuration& configuration, std::string_view name,
                                                       std::string_view ns) {
  auto shared = configuration.Shared();
  if (!shared) return std::unexpected(shared.error());
  auto pod = configuration.Pod();
  if (!pod) return std::unexpected(pod.error());
  std::vector<json::Raw> out;
  out.push_back(ConfigMap(std::string(name) + "-shared-config", ns, *shared));
  out.push_back(ConfigMap(std::string(name) + "-init-config", ns, *pod));
  return out;
}

}  // namespace ostrel::config
