#pragma once
// The Schema transformer: one subject of a Lexicor cluster. Set-up reads the
// subject's compatibility level and mode, the schema text from the
// resource's ConfigMap (key "schema") and its references, and the versions
// the two delete annotations name; the executor changes level and mode,
// registers a new version when the text or the references changed (or the
// last registration failed), deletes versions, or on deletion the subject.
// Every outcome is reported in the status and its conditions.
//
// The content hash of the text is written into the resource (the
// "config-revision-hash" annotation) only after a successful registration,
// with the reconcile's metadata, so a registration that failed is tried
// again by the next reconcile whatever else failed.
//
// One transformer per request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/lexicor-client/lexicor_client.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/frame/frame.h"
#include "pkg/transformers/day2/lexicorrest/lexicorrest.h"

namespace ostrel::transformers::day2::schema {

inline constexpr char StateSucceeded[] = "SUCCEEDED";
inline constexpr char EndpointChangedMessage[] = "lexicor endpoint cannot be changed";

// Condition types (behind "platform.ostrel.example/").
inline constexpr char FailedUpdateCompatibilityCondition[] = "platform.ostrel.example/failed-update-compatibility";
inline constexpr char FailedUpdateModeCondition[] = "platform.ostrel.example/failed-update-mode";
inline constexpr char FailedCreateVersionCondition[] = "platform.ostrel.example/failed-create-version";
inline constexpr char FailedDeleteVersionsCondition[] = "platform.ostrel.example/failed-delete-versions";
inline constexpr char SuccessfulDeleteVersionsCondition[] = "platform.ostrel.example/successful-delete-versions";
inline constexpr char FailedSoftDeleteVersionsCondition[] = "platform.ostrel.example/failed-soft-delete-versions";
inline constexpr char SuccessfulSoftDeleteVersionsCondition[] =
    "platform.ostrel.example/successful-soft-delete-versions";

struct DeleteSchemaState {
  std::vector<std::int32_t> HardDeleteVersions, SoftDeleteVersions;
};
struct CreateSchemaState {
  bool CreateSchema = false;
  std::string Format, Schema;
  std::vector<lexicor_client::lexicor::SchemaReference> SchemaReferences;
};
struct SettingState {
  bool Update = false;
  bool RevertToGlobalConfig = false;
  std::string Target;  // the compatibility level or mode wanted
};
struct SchemaState {
  DeleteSchemaState Delete;
  CreateSchemaState Create;
  SettingState Compatibility, Mode;
  std::string AppState;  // set only when the status is carried over
};
struct ExecutorState {
  std::vector<std::int32_t> SuccessfulHardDeletedVersions, FailedHardDeleteVersions;
  std::vector<std::int32_t> SuccessfulSoftDeletedVersions, FailedSoftDeleteVersions;
  errors::ErrorValue FailedCreateError, FailedUpdateCompatibilityError, FailedUpdateSchemaModeError;
  std::int32_t Version = 0, ID = 0;
  std::string CompatibilityLevel, SchemaMode;
  bool Normalize = false;
};

// The subject: spec.name, else the resource's name.
std::string Subject(const v1beta1::Schema& cr);
// The versions an annotation value names: a JSON list of 32-bit integers or
// one; a negative number is refused (kind 9) in either form. `what` is
// "soft" or "hard" and names the annotation in the messages.
errors::Result<std::vector<std::int32_t>> ParseVersions(std::string_view value, std::string_view what);
// "%s,%s,%d" of a converted reference, or the reference's validation error
// (kind 9).
errors::Result<lexicor_client::lexicor::SchemaReference> getSchemaReference(const v1beta1::SchemaReference& ref);
// The content hash of the schema text under the ConfigMap's name (ten
// characters, as the ConfigMap generators of the Kubernetes tooling make it).
std::string ContentHash(const std::string& configRef, const std::string& schema);

class Transformer {
 public:
  Transformer(frame::Env env, lexicor_client::LexicorRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  errors::Status SetupClient(const http::RequestContext& ctx, v1beta1::Schema& cr);
  errors::Status Transform(const http::RequestContext& ctx, v1beta1::Schema& cr);
  errors::Status Workflow(const http::RequestContext& ctx, const v1beta1::Schema& cr);
  // Fills the status (and the hash annotation after a registration) in memory.
  void Status(v1beta1::Schema& cr) const;
  // The finalizer handlers, in this order.
  errors::Status RemoveSubject(const http::RequestContext& ctx, v1beta1::Schema& cr);
  errors::Status removeFinalizerFromRefConfigMap(const v1beta1::Schema& cr) const;

  bool Requeue() const { return requeue_; }
  const std::string& State() const { return state_; }
  const SchemaState& Planned() const { return state; }
  const ExecutorState& Executed() const { return executed_; }

 private:
  errors::Status setupSetting(const http::RequestContext& ctx, const v1beta1::Schema& cr, bool mode);
  errors::Status setupCreate(v1beta1::Schema& cr);
  errors::Status setupDelete(const v1beta1::Schema& cr);

  frame::Env env_;
  lexicor_client::LexicorRestAPIFactory builder_;
  log::Logger log_;
  std::unique_ptr<lexicor_client::ILexicorClient> client_;
  std::optional<lexicorrest::LexicorRestInfo> info_;
  std::string state_;
  std::string newHash_;  // the text's hash, stored after a successful registration
  SchemaState state;
  ExecutorState executed_;
  std::int64_t observedGeneration_ = 0;
  bool requeue_ = false;
};

}  // namespace ostrel::transformers::day2::schema
