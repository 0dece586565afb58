#pragma once
// The SchemaExporter transformer: the exporter runs inside the source
// Lexicor and copies subjects to a destination (another Lexicor, or the
// source itself under a context, "local:///"). The transformer builds the
// source's client and the exporter configuration (the destination's URL,
// TLS material and credentials, then the user's configs); its executor
// creates the exporter, sends a changed definition with the exporter paused
// around the change, carries out the pause, reset and resume annotations,
// and on deletion deletes the exporter. The destination is never called.
//
// One transformer per request.

#include <cstdint>
#include <map>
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

namespace ostrel::transformers::day2::schemaexporter {

using ConfigMap = std::map<std::string, std::string>;

inline constexpr char LocalDestination[] = "local:///";
inline constexpr char ExporterPaused[] = "PAUSED";
inline constexpr char ExporterStarting[] = "STARTING";
inline constexpr char FailedResumeOnUpdateCondition[] = "platform.ostrel.example/failed-resume-on-update";

struct InternalState {
  std::optional<lexicorrest::LexicorRestInfo> SourceLXCRRestInfo;
  std::optional<lexicorrest::LexicorRestInfo> DestinationLXCRRestInfo;
  std::string DestinationLXCREndpoint;
  std::string ContextType;
  std::string AppState;
  ConfigMap Configs;
};

struct ExecutorState {
  std::string ExporterStatus;
  std::string ContextName;
  std::string ContextType;
  std::vector<std::string> Subjects;
  bool Requeue = false;
  bool FailedResume = false;
  errors::ErrorValue FailedResumeError;
  bool FailedResumeDone = false;
};

class Transformer {
 public:
  Transformer(frame::Env env, lexicor_client::LexicorRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  // The source's client (and its Lexicor owner reference).
  errors::Status SetupClient(const http::RequestContext& ctx, v1beta1::SchemaExporter& se);
  // Carry-over of the application state, SetupClient, destination and
  // configuration.
  errors::Status Transform(const http::RequestContext& ctx, v1beta1::SchemaExporter& se);
  // Create or update, the manual operations, or under deletion the delete.
  // Annotations carried out are set to "false" on the resource in memory.
  errors::Status Workflow(const http::RequestContext& ctx, v1beta1::SchemaExporter& se);
  void Status(v1beta1::SchemaExporter& se) const;
  // The finalizer handler.
  errors::Status RemoveSchemaExporter(const http::RequestContext& ctx, v1beta1::SchemaExporter& se);

  // The exporter configuration for the resolved destination (exposed for
  // tests; Transform stores it).
  errors::Result<ConfigMap> getConfigs(const v1beta1::SchemaExporter& se) const;
  // The destination (exposed for tests).
  errors::Status getDestinationLXCRInfo(const v1beta1::SchemaExporter& se);

  bool Requeue() const { return executorState_.Requeue; }
  const std::string& State() const { return state_; }
  const InternalState& Internal() const { return internal_; }
  const ExecutorState& Executor() const { return executorState_; }

 private:
  frame::Env env_;
  lexicor_client::LexicorRestAPIFactory builder_;
  log::Logger log_;
  std::unique_ptr<lexicor_client::ILexicorClient> client_;
  std::string state_;
  InternalState internal_;
  ExecutorState executorState_;
  std::int64_t observedGeneration_ = 0;
};

}  // namespace ostrel::transformers::day2::schemaexporter
