#pragma once
// The loader of the Secrets and ConfigMaps a resource names. It resolves a
// reference (a Secret name or a directory mounted in the pods), reads the
// Secret's or ConfigMap's data, and ties the user's object to the resource
// with an owner reference and a finalizer, so that a change of the object
// reaches the resource's reconciler and the object is detached, not lost, when
// the resource goes.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "platform/kube/client.h"
#include "platform/kube/meta.h"

namespace ostrel::transformers::secrets {

inline constexpr std::string_view LoadTypeDirectoryPathInContainer = "directoryPathInContainer";
inline constexpr std::string_view LoadTypeSecret = "secret";

// A record of the resource model: its kind and metadata (any of the
// v1beta1 kinds).
template <class T>
concept TypedResource = requires(const T& t) {
  { T::Kind } -> std::convertible_to<std::string_view>;
  { t.apiVersion } -> std::convertible_to<std::string>;
  { t.metadata } -> std::convertible_to<kube::ObjectMeta>;
};

// The resource being reconciled, as much of it as the loader needs. A typed
// resource converts to it, so `CredentialLoader{client, kafka}` works.
struct Resource {
  std::string apiVersion;
  std::string kind;
  kube::ObjectMeta metadata;

  Resource() = default;
  Resource(std::string apiVersion, std::string kind, kube::ObjectMeta metadata)
      : apiVersion(std::move(apiVersion)), kind(std::move(kind)), metadata(std::move(metadata)) {}
  // The kind is the record's own; apiVersion is the record's (records read
  // through pkg/k8s/typed.h always carry it).
  template <TypedResource T>
  Resource(const T& typed)  // NOLINT(google-explicit-constructor): a typed resource is a Resource
      : apiVersion(typed.apiVersion), kind(T::Kind), metadata(typed.metadata) {}
};

struct Credential {
  std::string DirectoryPathInContainer;
  std::string LoadType;
  std::string SecretRef;
  std::map<std::string, std::string> Data;
  friend bool operator==(const Credential&, const Credential&) = default;
};

struct Config {
  std::string DirectoryPathInContainer;
  std::string LoadType;
  std::string ConfigRef;
  std::map<std::string, std::string> Data;
  friend bool operator==(const Config&, const Config&) = default;
};

// A result that may come with an error, or an error without a result.
template <class T>
struct Loaded {
  std::optional<T> value;
  errors::ErrorValue err;
};

// Kinds whose Secrets get neither owner reference nor finalizer.
bool SkipAddingOwnerRefInSecretRef(std::string_view kind);

// The loader of one resource's credentials within one reconcile.
struct CredentialLoader {
  const kube::Writer& client;
  Resource resource;

  // Directory (wins when both are given) or Secret.
  Loaded<Credential> LoadCredential(const std::string& directoryPath, const std::string& secretName) const;
  // The same, reading a directory's certificate files into Data.
  Loaded<Credential> LoadCredentialWithData(const std::string& directoryPath, const std::string& secretName) const;
};

// The loader of one resource's ConfigMaps.
struct ConfigLoader {
  const kube::Writer& client;
  Resource resource;

  Loaded<Config> LoadConfigMap(const std::string& name) const;
};

// The Secret key error (KindK8sSecretKeyIssue) of a credential whose Secret
// holds none of `keys`: "required one of [a b] missing in secretRef [S] for
// <what>".
errors::ErrorValue MissingOneOf(const std::vector<std::string>& keys, std::string_view secretRef,
                                std::string_view what);

// The lines of a file read as lines (credential and password files): "\n"
// and "\r\n" end a line and are never part of it; empty lines are dropped,
// a line of blanks is kept.
std::vector<std::string> CredentialLines(std::string_view text);

}  // namespace ostrel::transformers::secrets
