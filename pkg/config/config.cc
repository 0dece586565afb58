#include "pkg/config/config.h"

#include "platform/template/template.h"

namespace ostrel::config {

Buffer RenderFrom(const embedfs::FileSystem& store, const char* op, std::string_view path,
                  const tmpl::Value& settings) {
  Buffer b;
  auto fail = [&](std::string text) {
    b.err = errors::E(errors::Op(op), text);
    return std::move(b);
  };
  auto file = store.Open(path);
  if (!file) return fail(file.error().text);
  auto text = file->ReadAll();
  if (!text) return fail(text.error().text);
  // Named as the caller wrote the path, so failure texts point at the caller's
  // spelling, not the cleaned one.
  auto t = tmpl::Template::Parse(std::string(path), *text);
  if (!t) return fail(t.error().text);
  if (auto r = t->Execute(settings, b.text); !r) return fail(r.error().text);
  return b;
}

Buffer CreateConfigBuffer(std::string_view path, const tmpl::Value& settings) {
  return RenderFrom(Assets(), "config.CreateConfigBuffer", path, settings);
}

}  // namespace ostrel::config
