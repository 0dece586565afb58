#pragma once
// Golden files of the application builders' tests: a case directory holds
// "resource.json" (the resource) and the expected objects; a build is
// compared byte for byte (OSTREL_UPDATE_GOLDEN=1 rewrites the expected
// files, for deliberate changes only).

#include <string>
#include <vector>

#include "pkg/controller_pkg/resource.h"
#include "pkg/errors/errors.h"
#include "platform/json/json.h"

namespace ostrel::transformers::vanth_components::application::testing {

// The whole text of a file, or an error naming it.
errors::Result<std::string> ReadText(const std::string& path);
// The parsed JSON document of a file.
errors::Result<json::Value> ReadJSON(const std::string& path);
// "" when the indented JSON of v equals the file; else what differs. Under
// OSTREL_UPDATE_GOLDEN=1 the file is written first.
std::string CompareGolden(const std::string& path, const json::Value& v);
// Every object of a resources map in one document: kind name to the list.
json::Value ObjectsDocument(const controller_pkg::ResourcesMap& resources);
// Every file under /mnt/secrets or /mnt/sslcerts that the rendered ConfigMaps
// name and the StatefulSet's main container cannot read: no Secret volume is
// mounted above it, or the Secret is one of the map's own and has no such key.
// One line per file; empty when all are there.
std::vector<std::string> UnmountedFiles(const controller_pkg::ResourcesMap& resources);

}  // namespace ostrel::transformers::vanth_components::application::testing
