#pragma once
// Names the operator derives from resources: finalizer keys of the Secrets and
// ConfigMaps a resource names, internal topic names, credential file paths,
// and the removal of owner references of one kind.

#include <array>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "platform/json/raw.h"
#include "platform/kube/meta.h"

namespace ostrel::common {

inline constexpr std::string_view kSecretFinalizerPrefix = "secret.finalizers.platform.ostrel.example";
inline constexpr std::string_view kConfigMapFinalizerPrefix =
    "configmap.finalizers.platform.ostrel.example";
// Where the internal credential files of a component are mounted.
inline constexpr std::string_view kInternalSecretsMountPath = "/mnt/secrets";

// "secret.finalizers.platform.ostrel.example/<kind lower-case>-<name>"; an
// empty name still ends in "-".
std::string SecretFinalizer(std::string_view kind, std::string_view name);
// "configmap.finalizers.platform.ostrel.example/<kind lower-case>-<name>", or
// without "-<name>" when the name is empty.
std::string ConfigMapFinalizer(std::string_view kind, std::string_view name);

// Drops the owner references whose kind equals `kind` and whose API version
// equals the object's own `apiVersion` ("group/version"); references of other
// groups are kept. Changes the metadata in memory only.
void RemoveOwnerReferenceWithKind(kube::ObjectMeta& meta, std::string_view apiVersion,
                                  std::string_view kind);
// The same on an object's JSON document (its "apiVersion" and
// "metadata.ownerReferences").
void RemoveOwnerReferenceWithKind(nlohmann::ordered_json& object, std::string_view kind);

// The brokers' client properties Secret, "in-<name>-kafka-properties", and
// where it is mounted ("/mnt/secrets/kafka-properties", so vardle finds
// "kafka-go.json" there).
std::string InternalKafkaPropertiesSecretName(std::string_view name);
inline constexpr std::string_view InternalKafkaPropertiesPath = "/mnt/secrets/kafka-properties";

// "https" when TLS is enabled, else "http".
inline std::string GetHttpSchema(bool tlsEnabled) { return tlsEnabled ? "https" : "http"; }

// "/mnt/secrets/<name>-<listener>-listener-apikeys", cleaned like a path.
std::string InternalUserPassPath(std::string_view name, std::string_view listener);

// The offsets, configs and status topics of a Connect cluster, in this order.
std::array<std::string, 3> ConnectInternalTopicNames(std::string_view name, std::string_view ns);
// The command and configs topics of a QuarnDB service, in this order.
std::array<std::string, 2> QuarnDBInternalTopicNames(std::string_view name, std::string_view ns);

// Slash-separated join of the non-empty elements, then CleanPath; "" when all
// are empty (as Go's path.Join).
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical clean-up of a slash-separated path (as Go's path.Clean): repeated
// slashes, "." and ".." elements are resolved; "" becomes ".".
std::string CleanPath(std::string_view p);
// A path a user gave, kept under a directory: a relative `path` joined under
// `base` (JoinPath), an absolute one cleaned as it is (its base is "/"). A
// ".." that would climb above the base is refused with a
// KindInputValidationError: path "<path>" climbs above "<base>" with "..".
errors::Result<std::string> CleanPathUnder(std::string_view base, std::string_view path);

}  // namespace ostrel::common
