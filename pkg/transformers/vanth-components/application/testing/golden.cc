/*
 * Gives the builder tests their two checks on rendered objects: a comparison with stored text and
 * a search for secret files that a container could not open. For the first, a resources map is
 * turned into one JSON document by ObjectsDocument, and CompareGolden indents it and sets it
 * against the file. For the second, UnmountedFiles works on the map itself and needs no golden
 * file. Failures come back as text or an error result, so the calling test decides how to report
 * them.
 */
#include "pkg/transformers/vanth-components/application/testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace ostrel::transformers::vanth_components::application::testing {

errors::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(path + ": cannot be read");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read and parse errors both carry the path, so a test that walks many cases can print the error
// as it stands.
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
  // Only the exact value "1" rewrites the file. The temporary stream is closed at the end of this
  // statement, so the ReadText below already sees the new bytes.
  if (update != nullptr && std::string(update) == "1") std::ofstream(path, std::ios::binary) << text;
  auto golden = ReadText(path);
  if (!golden) return golden.error().Text() + " (run with OSTREL_UPDATE_GOLDEN=1)";
  if (*golden == text) return "";
  // The first differing line, for the test's message.
  std::istringstream a(*golden), b(text);
  std::string la, lb;
  // Both texts advance together until a line differs or one of them ends; the side that ended is
  // shown as <end>.
  for (int line = 1;; ++line) {
    const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
    if (ea && eb) break;
    if (ea || eb || la != lb)
      return path + ":" + std::to_string(line) + ": expected \"" + (ea ? "<end>" : la) + "\", got \"" +
             (eb ? "<end>" : lb) + "\"";
  }
  // Reached when the lines agree but the bytes do not, as when the stored file lacks the final
  // newline that text always has.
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

// Joins three tables: volume name to Secret name, Secret name to its generated keys, and the
// mounts of the first container. Each path found in a ConfigMap is followed through mount, volume
// and Secret, in that order.
std::vector<std::string> UnmountedFiles(const controller_pkg::ResourcesMap& resources) {
  std::vector<std::string> out;
  auto kind = [&](controller_pkg::Type t) -> const controller_pkg::Objects* {
    auto it = resources.find(t);
    return it == resources.end() ? nullptr : &it->second;
  };
  const auto* sets = kind(controller_pkg::K8sStatefulSetType);
  if (sets == nullptr || sets->empty()) return {"no StatefulSet"};
  const json::Value& pod = (*sets)[0]["spec"]["template"]["spec"];
  std::map<std::string, std::string> secretOfVolume;  // volume name -> Secret name
  for (const auto& v : pod.value("volumes", json::Value::array()))
    if (v.contains("secret")) secretOfVolume[v["name"]] = v["secret"].value("secretName", "");
  std::map<std::string, std::set<std::string>> generated;  // Secret name -> its keys
  if (const auto* secrets = kind(controller_pkg::K8sSecretType))
    for (const auto& s : *secrets) {
      const json::Value data = s.value("data", json::Value::object());
      for (const auto& [key, _] : data.items()) generated[s["metadata"]["name"]].insert(key);
    }
  const json::Value mounts = pod["containers"][0].value("volumeMounts", json::Value::array());
  static const std::regex kPath(R"(/mnt/(?:secrets|sslcerts)/[A-Za-z0-9._/-]+)");
  const auto* maps = kind(controller_pkg::K8sConfigMapType);
  if (maps == nullptr) return out;
  for (const auto& cm : *maps) {
    const json::Value data = cm.value("data", json::Value::object());
    for (const auto& [file, value] : data.items()) {
      const std::string text = value.get<std::string>();
      // Kept per ConfigMap entry, so a path repeated in one entry gives one line, while the same
      // path in two entries gives two.
      std::set<std::string> seen;
      for (std::sregex_iterator it(text.begin(), text.end(), kPath), end; it != end; ++it) {
        const std::string path = it->str();
        if (!seen.insert(path).second) continue;
        // The deepest mount above the file.
        const json::Value* best = nullptr;
        std::size_t bestLength = 0;
        // A mount covers a path only at a slash: "/mnt/secrets/a" (14 characters) covers
        // "/mnt/secrets/a/tls.key" but not "/mnt/secrets/ab/tls.key". The longest match wins, as a
        // deeper mount hides what lies under it.
        for (const auto& m : mounts) {
          const std::string at = m.value("mountPath", "");
          if (path.size() > at.size() && path.compare(0, at.size(), at) == 0 && path[at.size()] == '/' &&
              at.size() > bestLength) {
            best = &m;
            bestLength = at.size();
          }
        }
        const std::string where = path + " (" + cm["metadata"]["name"].get<std::string>() + "/" + file + ")";
        auto secret = best == nullptr ? secretOfVolume.end() : secretOfVolume.find((*best)["name"]);
        if (secret == secretOfVolume.end()) {
          out.push_back(where + ": in no mounted Secret");
          continue;
        }
        // Keys are checked only for Secrets rendered in this map; a Secret from elsewhere passes,
        // since its keys are unknown here. The key is what follows the mount and its slash: with a
        // mount of 14 characters, substr(15) gives "tls.key".
        auto keys = generated.find(secret->second);
        if (keys != generated.end() && !keys->second.contains(path.substr(bestLength + 1)))
          out.push_back(where + ": the mounted Secret " + secret->second + " has no such key");
      }
    }
  }
  return out;
}

}  // namespace ostrel::transformers::vanth_components::application::testing
