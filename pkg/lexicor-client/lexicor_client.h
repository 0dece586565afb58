#pragma once
// The operator's access to a Lexicor cluster (the schema service):
// registering schemas, deleting subjects and versions, compatibility levels
// and modes, and schema exporters, over the generated Lexicor client. The
// Schema and SchemaExporter executors build one per request through the
// factory the manager hands them.
//
// Every operation builds its request context from the caller's (whose stop
// token and deadline end the call early) and the client's credentials, so
// each operation fetches its own OAuth token. Failures are mapped by
// lxcrRestError: kind 16 for transport failures and error answers of the
// service (the service's error_code in the message), kind 0 otherwise;
// where a 404 is a normal outcome the operation says so. A client is never
// changed after it was built.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/restapi/core/rest_error.h"
#include "pkg/restapi/lexicor/models.h"

namespace ostrel::lexicor_client {

namespace lexicor = ::ostrel::restapi::lexicor;
using ConfigMap = std::map<std::string, std::string>;

// The format of a schema ("AVRO", "JSON", "PROTOBUF"), passed on unchanged.
struct SchemaType : std::string {
  using std::string::string;
  SchemaType() = default;
  SchemaType(std::string s) : std::string(std::move(s)) {}  // NOLINT: a text is a schema type
  const std::string& String() const { return *this; }
};

// The error record of a Lexicor answer ("error_code", "message").
using LXCRRestAPIError = restapi::core::APIErrorBody;

class ILexicorClient {
 public:
  virtual ~ILexicorClient() = default;

  // Registers the schema under the subject (with "normalize=true" only when
  // asked) and returns the subject's latest version as read back.
  virtual errors::Result<lexicor::Schema> CreateSchema(const http::RequestContext& ctx, const std::string& subject,
                                                       const std::string& schema, const SchemaType& schemaType,
                                                       bool normalize,
                                                       const std::vector<lexicor::SchemaReference>& references) const = 0;
  // Every error answer, a 404 included, is a failure.
  virtual errors::Status CreateSchemaExporter(const http::RequestContext& ctx, const std::string& name,
                                              const std::string& contextType, const std::string& contextName,
                                              const std::string& subjectRenameFormat,
                                              const std::vector<std::string>& subjects, const ConfigMap& config) const = 0;
  // An exporter that is gone (404) counts as deleted.
  virtual errors::Status DeleteSchemaExporter(const http::RequestContext& ctx, const std::string& name) const = 0;
  // A soft delete, then with permanent a hard one; a failed soft delete
  // skips the hard one, except that with permanent a subject soft-deleted
  // already (40404: an earlier hard delete failed) goes on to it.
  virtual errors::Status DeleteSubject(const http::RequestContext& ctx, const std::string& subject,
                                       bool permanent) const = 0;
  virtual errors::Status DeleteSubjectConfig(const http::RequestContext& ctx, const std::string& subject) const = 0;
  virtual errors::Status DeleteSubjectMode(const http::RequestContext& ctx, const std::string& subject) const = 0;
  // A soft delete, then with permanent a hard one; a failed soft delete
  // skips the hard one, except that a version already soft-deleted (40406)
  // goes on to the hard one.
  virtual errors::Status DeleteSubjectVersion(const http::RequestContext& ctx, const std::string& subject,
                                              const std::string& version, bool permanent) const = 0;
  // The registry-wide compatibility level and mode.
  virtual errors::Result<std::string> GetGlobalConfig(const http::RequestContext& ctx) const = 0;
  virtual errors::Result<std::string> GetGlobalMode(const http::RequestContext& ctx) const = 0;
  // The subject's own level and mode; a subject without one is an error
  // (IsSubjectCompatibilityNotConfiguredError, IsSchemaModeNotConfiguredError).
  virtual errors::Result<std::string> GetSubjectConfig(const http::RequestContext& ctx,
                                                       const std::string& subject) const = 0;
  virtual errors::Result<std::string> GetSubjectMode(const http::RequestContext& ctx,
                                                     const std::string& subject) const = 0;
  // The subject names; none (no error) for a 404.
  virtual errors::Result<std::vector<std::string>> GetSubjects(const http::RequestContext& ctx) const = 0;
  // An exporter that is gone (404) counts as done.
  virtual errors::Status PauseSchemaExporter(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Status ResetSchemaExporter(const http::RequestContext& ctx, const std::string& name) const = 0;
  virtual errors::Status ResumeSchemaExporter(const http::RequestContext& ctx, const std::string& name) const = 0;
  // True when the registry knows an exporter of exactly this name; false
  // for a 404.
  virtual errors::Result<bool> SchemaExporterExists(const http::RequestContext& ctx, const std::string& name) const = 0;
  // The exporter's definition, its state and its whole status; empty for a
  // 404.
  virtual errors::Result<lexicor::ExporterInfo> SchemaExporterInfo(const http::RequestContext& ctx,
                                                                   const std::string& name) const = 0;
  virtual errors::Result<std::string> SchemaExporterStatus(const http::RequestContext& ctx,
                                                           const std::string& name) const = 0;
  virtual errors::Result<lexicor::ExporterStatus> SchemaExporterStatusInfo(const http::RequestContext& ctx,
                                                                           const std::string& name) const = 0;
  // An exporter that is gone (404) counts as updated.
  virtual errors::Status UpdateSchemaExporter(const http::RequestContext& ctx, const std::string& name,
                                              const std::string& contextType, const std::string& contextName,
                                              const std::string& subjectRenameFormat,
                                              const std::vector<std::string>& subjects, const ConfigMap& config) const = 0;
  virtual errors::Status UpdateSubjectConfig(const http::RequestContext& ctx, const std::string& subject,
                                             const std::string& compatibilityLevel) const = 0;
  virtual errors::Status UpdateSubjectMode(const http::RequestContext& ctx, const std::string& subject,
                                           const std::string& mode) const = 0;
};

// A client for endpoint (nothing appended), User-Agent "ostrel-operator",
// over httpClient, or pkg/http's default client (30 s) when none is given.
std::unique_ptr<ILexicorClient> NewLexicorRestAPI(const std::string& endpoint, const http::Credentials* auth,
                                                  std::optional<http::Client> httpClient, const log::Logger& log);

// The factory type the manager hands to the Schema and SchemaExporter
// reconcilers.
using LexicorRestAPIFactory = std::function<std::unique_ptr<ILexicorClient>(
    const std::string&, const http::Credentials*, std::optional<http::Client>, const log::Logger&)>;

// The error mapping of this client: the service's error record gives
// "lexicor rest API request failed: %s: %v (%v)" (URL, message, code),
// another answer of 400 or more "lexicor REST request failed: %s %s: %s"
// (method, URL, status line), a transport failure "%s %s" (basePath,
// cause).
errors::ErrorValue lxcrRestError(std::string_view basePath, const errors::ErrorValue& err,
                                 const http::Response* httpResp, const log::Logger& log);

// The service's error codes, read from the error record the mapping kept
// (never from the text, so a subject named "orders-40401" is not taken for
// a missing one). Each is false for no error.
bool IsSubjectNotFoundError(const errors::ErrorValue& err);                    // 40401
bool IsVersionNotFoundError(const errors::ErrorValue& err);                    // 40402
bool IsSubjectSoftDeletedError(const errors::ErrorValue& err);                 // 40404
bool IsVersionSoftDeletedError(const errors::ErrorValue& err);                 // 40406
bool IsSubjectCompatibilityNotConfiguredError(const errors::ErrorValue& err);  // 40408
bool IsSchemaModeNotConfiguredError(const errors::ErrorValue& err);            // 40409
// A 500 answer whose body is no error record ("500 Internal Server Error").
bool IsInternalServerError(const errors::ErrorValue& err);

}  // namespace ostrel::lexicor_client
