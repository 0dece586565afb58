#include "pkg/transformers/vanth-components/application/testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::transformers::vanth_components::application::testing {

errors::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(path + ": cannot be read");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

errors::Result<json::Value> ReadJSON(const std::string& path) {
  auto text = ReadText(path);
  if (!text) return std::unexpected(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return errors::Fail(path + ": " + doc.error());
  return std::move(*doc);
}

std::string CompareGolden(const std::string& path, const json::Value& v) {
  const std::string text = json::MarshalIndent(v, "", "  ") + "\n";
  const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") std::ofstream(path, std::ios::binary) << text;
  auto golden = ReadText(path);
  if (!golden) return golden.error().Text() + " (run with OSTREL_UPDATE_GOLDEN=1)";
  if (*golden == text) return "";
  // The first differing line, for the test's message.
  std::istringstream a(*golden), b(text);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea && eb) break;
    if (ea || eb || la != lb)
      return path + ":" + std::to_string(line) + ": expected \"" + (ea ? "<end>" : la) + "\", got \"" +
             (eb ? "<end>" : lb) + "\"";
  }
  return path + ": differs";
}

json::Value ObjectsDocument(const controller_pkg::ResourcesMap& resources) {
  json::Value doc = json::Value::object();
  for (const auto& [type, list] : resources) {
    json::Value a = json::Value::array();
    for (const auto& o : list) a.push_back(o);
    doc[std::string(controller_pkg::KindName(type))] = std::move(a);
  }
  return doc;
}

}  // namespace ostrel::transformers::vanth_components::application::testing
