// The template engine over values that users control. The first input byte
// picks the text: one of the operator's own configuration templates, or
// (0) a template taken from the input. The data is a value tree read from
// the JSON of the input's last part, so maps, lists, strings and numbers of
// any shape reach the fields, ranges and comparisons the templates hold.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/config/config.h"
#include "pkg/transformers/day2/config/config.h"
#include "platform/json/json.h"
#include "platform/template/template.h"

namespace tmpl = ostrel::tmpl;
namespace json = ostrel::json;
namespace embedfs = ostrel::embedfs;

namespace {

struct Embedded {
  std::string path;
  tmpl::Template parsed;
};

void Collect(const embedfs::FileSystem& fs, const std::string& dir, std::vector<Embedded>& out) {
  auto d = fs.Open(dir);
  if (!d) return;
  auto entries = d->Readdir(0);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = dir.empty() ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      Collect(fs, path, out);
      continue;
    }
    if (!path.ends_with(".tmpl")) continue;  // the jsonnet files are not templates
    auto f = fs.Open(path);
    if (!f) continue;
    auto text = f->ReadAll();
    if (!text) continue;
    auto t = tmpl::Template::Parse(path, *text);
    if (!t) {
      std::fprintf(stderr, "fuzz: the embedded template %s does not parse: %s\n", path.c_str(), t.error().text.c_str());
      std::abort();
    }
    out.push_back({path, std::move(*t)});
  }
}

const std::vector<Embedded>& Templates() {
  static const std::vector<Embedded>* all = [] {
    auto* v = new std::vector<Embedded>();
    Collect(ostrel::config::Assets(), "", *v);
    Collect(ostrel::transformers::day2::config::Assets(), "", *v);
    return v;
  }();
  return *all;
}

tmpl::Value FromJSON(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::null:
      return tmpl::Value::Nil();
    case json::Value::value_t::boolean:
      return tmpl::Value(j.get<bool>());
    case json::Value::value_t::number_integer:
      return tmpl::Value(static_cast<long long>(j.get<std::int64_t>()));
    case json::Value::value_t::number_unsigned:
      return tmpl::Value(static_cast<double>(j.get<std::uint64_t>()));
    case json::Value::value_t::number_float:
      return tmpl::Value(j.get<double>());
    case json::Value::value_t::string:
      return tmpl::Value(j.get<std::string>());
    case json::Value::value_t::array: {
      tmpl::List l;
      for (const auto& e : j) l.push_back(FromJSON(e));
      return tmpl::Value(std::move(l));
    }
    case json::Value::value_t::object: {
      tmpl::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJSON(it.value()));
      return tmpl::Value(std::move(m));
    }
    default:
      return tmpl::Value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& all = Templates();
  ostrel::fuzz::Input in(data, size);
  std::size_t pick = in.PickWide(all.size() + 1);
  std::optional<tmpl::Template> own;
  if (pick == all.size()) {
    auto t = tmpl::Template::Parse("fuzz", in.Part());
    if (!t) return 0;
    own = std::move(*t);
  }
  auto doc = json::Parse(in.Rest());
  tmpl::Value value = doc ? FromJSON(*doc) : tmpl::Value();
  const tmpl::Template& t = own ? *own : all[pick].parsed;
  std::string out;
  (void)t.Execute(value, out);
  return 0;
}
