/*
 * Implements the schema, subject and exporter operations on top of the generated lexicor client.
 * An operation builds its request context from the caller's and the stored credentials, makes one
 * or two API calls, and returns the moved-out value or an error mapped by lxcrRestError.
 * Operations differ in how they treat a 404: exporter changes other than creation count it as
 * done, some lookups turn it into an empty value, and the rest report it. The predicates at the
 * end classify the mapped errors by the service's own code, and the permanent deletions here
 * depend on them.
 */
#include "pkg/lexicor-client/lexicor_client.h"

#include <utility>

#include "pkg/restapi/lexicor/api.h"

namespace ostrel::lexicor_client {

namespace core = ::ostrel::restapi::core;

namespace {

// The first text is for answers with a parsed error record and, besides message and code, names
// the URL. The second is for error answers without a record and gives the status line instead.
constexpr core::ErrorTexts kTexts{"lexicor rest API request failed: {url}: {message} ({code})",
                                  "lexicor REST request failed: {method} {url}: {status}"};

// Looks for the service's answer inside err and compares the code of its body, not the HTTP
// status: 40404 matches where 404 would not. Parsed must be set first, since without a record
// there is no code to compare. An empty error gives false.
bool HasCode(const errors::ErrorValue& err, std::int64_t code) {
  if (!err) return false;
  const auto* s = core::FindError<core::ServiceError>(err);
  return s != nullptr && s->Parsed && s->Body.Code == code;
}

class LexicorClient final : public ILexicorClient {
 public:
  // Copies the credentials, so auth may go away after construction. With null, auth_ stays empty
  // and Context passes no credentials on.
  LexicorClient(std::unique_ptr<core::Configuration> cfg, const http::Credentials* auth, log::Logger log)
      : cfg_(std::move(cfg)), sdkHttpClient_(lexicor::NewAPIClient(*cfg_)), log_(std::move(log)) {
    if (auth != nullptr) auth_ = *auth;
  }

  // Needs two requests: registering yields the id, and the full schema is then read as the
  // subject's latest version. If the second request fails, the caller gets an error although the
  // schema is already registered.
  errors::Result<lexicor::Schema> CreateSchema(const http::RequestContext& caller, const std::string& subject,
                                               const std::string& schema, const SchemaType& schemaType, bool normalize,
                                               const std::vector<lexicor::SchemaReference>& references) const override {
    auto ctx = Context(caller);
    lexicor::RegisterSchemaRequest body;
    body.SchemaType = schemaType.String();
    body.References = references;
    body.Schema = schema;
    lexicor::RegisterOpts opts;
    // Sent only when asked for; otherwise the option stays unset and the service applies its own
    // default.
    if (normalize) opts.Normalize = true;
    auto reg = api().Register(ctx, subject, body, &opts);
    if (reg.Error) return Fail(reg);
    log_.Debug("schema created", "Id", reg.Value.Id);
    auto latest = api().GetSchemaByVersion(ctx, subject, "latest");
    if (latest.Error) return Fail(latest);
    // The move is needed to avoid a copy: Value is a member of a local, and the language moves
    // implicitly only for whole locals.
    return std::move(latest.Value);
  }

  errors::Status CreateSchemaExporter(const http::RequestContext& caller, const std::string& name,
                                      const std::string& contextType, const std::string& contextName,
                                      const std::string& subjectRenameFormat, const std::vector<std::string>& subjects,
                                      const ConfigMap& config) const override {
    auto ctx = Context(caller);
    // The fields are filled by position, in an order that differs from the parameters: subjects
    // come second. Several neighbours are plain strings, so a swap would still compile and send
    // wrong values.
    lexicor::CreateExporterRequest body{name, subjects, contextType, contextName, subjectRenameFormat, config};
    auto r = api().CreateExporter(ctx, body);
    if (r.Error) return Fail(r);
    log_.Debug("schema exporter created", "name", name);
    return {};
  }

  errors::Status DeleteSchemaExporter(const http::RequestContext& caller, const std::string& name) const override {
    auto ctx = Context(caller);
    auto r = api().DeleteExporter(ctx, name);
    // An exporter that is already gone counts as deleted, which makes the call repeatable. The
    // check must precede the r.Error test, which would report the same answer as a failure.
    if (core::NotFound(r)) return {};
    if (r.Error) return Fail(r);
    log_.Debug("schema exporter deleted", "name", name);
    return {};
  }

  // A permanent deletion takes two requests, a soft one and then a hard one. If an earlier attempt
  // stopped after the first, a repeat gets 40404 from the soft request, carries on and finishes
  // with the hard one. A soft deletion alone reports 40404 as an error, and a subject that is
  // unknown (40401) is an error in both modes.
  errors::Status DeleteSubject(const http::RequestContext& caller, const std::string& subject,
                               bool permanent) const override {
    auto ctx = Context(caller);
    log_.Debug("soft deleting", "subject", subject);
    // No options are passed, which makes this the soft request.
    if (auto r = api().DeleteSubject(ctx, subject); r.Error) {
      auto failed = Fail(r);
      // A subject soft-deleted earlier answers 40404: a permanent delete goes on.
      if (!permanent || !IsSubjectSoftDeletedError(failed.error())) return failed;
    }
    if (!permanent) return {};
    log_.Debug("hard deleting", "subject", subject);
    lexicor::DeleteSubjectOpts hard;
    hard.Permanent = true;
    // Nothing is excused at this point: a failure of the hard request is returned, and the subject
    // is left soft-deleted.
    if (auto r = api().DeleteSubject(ctx, subject, &hard); r.Error) return Fail(r);
    return {};
  }

  // Not found is not excused here, unlike for exporters; the caller has to decide with the code
  // predicates whether such an error matters.
  errors::Status DeleteSubjectConfig(const http::RequestContext& caller, const std::string& subject) const override {
    auto ctx = Context(caller);
    log_.Debug("reverting specified subject-level compatibility level config to global default", "subject", subject);
    if (auto r = api().DeleteSubjectConfig(ctx, subject); r.Error) return Fail(r);
    return {};
  }

  errors::Status DeleteSubjectMode(const http::RequestContext& caller, const std::string& subject) const override {
    auto ctx = Context(caller);
    log_.Debug("reverting specified subject-level schema mode to global default", "subject", subject);
    if (auto r = api().DeleteSubjectMode(ctx, subject); r.Error) return Fail(r);
    return {};
  }

  // Works like DeleteSubject, with 40406 as the code that lets a permanent deletion continue. With
  // permanent set, a version soft-deleted before goes straight on to the hard request; without it,
  // the same answer is the result. The version text goes unchanged into both requests.
  errors::Status DeleteSubjectVersion(const http::RequestContext& caller, const std::string& subject,
                                      const std::string& version, bool permanent) const override {
    auto ctx = Context(caller);
    log_.Debug("soft deleting", "subject", subject, "version", version);
    if (auto r = api().DeleteSchemaVersion(ctx, subject, version); r.Error) {
      auto failed = Fail(r);
      // A version soft-deleted earlier answers 40406: a permanent delete goes on.
      if (!permanent || !IsVersionSoftDeletedError(failed.error())) return failed;
    }
    if (!permanent) return {};
    log_.Debug("hard deleting", "subject", subject, "version", version);
    lexicor::DeleteSchemaVersionOpts hard;
    hard.Permanent = true;
    if (auto r = api().DeleteSchemaVersion(ctx, subject, version, &hard); r.Error) return Fail(r);
    return {};
  }

  errors::Result<std::string> GetGlobalConfig(const http::RequestContext& caller) const override {
    auto ctx = Context(caller);
    log_.Debug("getting global compatibility level");
    auto r = api().GetTopLevelConfig(ctx);
    if (r.Error) return Fail(r);
    return std::move(r.Value.CompatibilityLevel);
  }

  errors::Result<std::string> GetGlobalMode(const http::RequestContext& caller) const override {
    auto ctx = Context(caller);
    log_.Debug("getting global schema mode");
    auto r = api().GetTopLevelMode(ctx);
    if (r.Error) return Fail(r);
    return std::move(r.Value.Mode);
  }

  // A not-found answer is returned as an error, not as an empty level. Code 40408 is the one
  // IsSubjectCompatibilityNotConfiguredError recognises, so callers can tell it from other
  // failures.
  errors::Result<std::string> GetSubjectConfig(const http::RequestContext& caller,
                                               const std::string& subject) const override {
    auto ctx = Context(caller);
    log_.Debug("getting subject compatibility level", "subject", subject);
    auto r = api().GetSubjectLevelConfig(ctx, subject);
    if (r.Error) return Fail(r);
    return std::move(r.Value.CompatibilityLevel);
  }

  // Reports a not-found answer as an error too; the matching predicate here is
  // IsSchemaModeNotConfiguredError, for code 40409.
  errors::Result<std::string> GetSubjectMode(const http::RequestContext& caller,
                                             const std::string& subject) const override {
    auto ctx = Context(caller);
    log_.Debug("getting subject schema mode", "subject", subject);
    auto r = api().GetMode(ctx, subject);
    if (r.Error) return Fail(r);
    return std::move(r.Value.Mode);
  }

  errors::Result<std::vector<std::string>> GetSubjects(const http::RequestContext& caller) const override {
    auto ctx = Context(caller);
    auto r = api().List(ctx);
    // A 404 gives an empty list, so the caller cannot tell it from a service that has no subjects.
    if (core::NotFound(r)) return std::vector<std::string>{};
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  // This and the next two operations differ only in the API method and the log text they hand to
  // ExporterStep, which holds the shared handling of errors and of 404.
  errors::Status PauseSchemaExporter(const http::RequestContext& caller, const std::string& name) const override {
    return ExporterStep(caller, name, &lexicor::DefaultApi::PauseExporter, "schema exporter paused");
  }
  errors::Status ResetSchemaExporter(const http::RequestContext& caller, const std::string& name) const override {
    return ExporterStep(caller, name, &lexicor::DefaultApi::ResetExporter, "schema exporter reset");
  }
  errors::Status ResumeSchemaExporter(const http::RequestContext& caller, const std::string& name) const override {
    return ExporterStep(caller, name, &lexicor::DefaultApi::ResumeExporter, "schema exporter resumed");
  }

  errors::Result<bool> SchemaExporterExists(const http::RequestContext& caller, const std::string& name) const override {
    auto ctx = Context(caller);
    auto r = api().GetExporterInfo(ctx, name);
    if (core::NotFound(r)) return false;
    if (r.Error) return Fail(r);
    // The name in the answer is compared as well, so a successful answer about a differently named
    // exporter counts as false. Failures other than 404 are returned as errors and must not be
    // read as absence.
    return r.Value.Name == name;
  }

  errors::Result<lexicor::ExporterInfo> SchemaExporterInfo(const http::RequestContext& caller,
                                                           const std::string& name) const override {
    auto ctx = Context(caller);
    auto r = api().GetExporterInfo(ctx, name);
    // An unknown exporter gives a default-constructed record and no error. Callers who need to
    // know whether it exists should use SchemaExporterExists or look at the name.
    if (core::NotFound(r)) return lexicor::ExporterInfo{};
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  // Takes the state from SchemaExporterStatusInfo and so inherits its handling of 404: an unknown
  // exporter yields the State of a default record, not an error.
  errors::Result<std::string> SchemaExporterStatus(const http::RequestContext& caller,
                                                   const std::string& name) const override {
    auto status = SchemaExporterStatusInfo(caller, name);
    if (!status) return std::unexpected(status.error());
    return std::move(status->State);
  }

  errors::Result<lexicor::ExporterStatus> SchemaExporterStatusInfo(const http::RequestContext& caller,
                                                                   const std::string& name) const override {
    auto ctx = Context(caller);
    auto r = api().GetExporterStatus(ctx, name);
    if (core::NotFound(r)) return lexicor::ExporterStatus{};
    if (r.Error) return Fail(r);
    return std::move(r.Value);
  }

  errors::Status UpdateSchemaExporter(const http::RequestContext& caller, const std::string& name,
                                      const std::string& contextType, const std::string& contextName,
                                      const std::string& subjectRenameFormat, const std::vector<std::string>& subjects,
                                      const ConfigMap& config) const override {
    auto ctx = Context(caller);
    // The body has no name field, as the name goes into the call itself, and it is filled by
    // position with subjects first. Keep the order in step with the request type.
    lexicor::UpdateExporterRequest body{subjects, contextType, contextName, subjectRenameFormat, config};
    auto r = api().PutExporter(ctx, name, body);
    // Success is returned although nothing was updated; the missing log entry is the only
    // difference. Callers who must know should check that the exporter exists beforehand.
    if (core::NotFound(r)) return {};
    if (r.Error) return Fail(r);
    log_.Debug("schema exporter updated", "name", name);
    return {};
  }

  errors::Status UpdateSubjectConfig(const http::RequestContext& caller, const std::string& subject,
                                     const std::string& compatibilityLevel) const override {
    auto ctx = Context(caller);
    log_.Debug("updating compatibility level", "subject", subject, "compatibilityLevel", compatibilityLevel);
    lexicor::ConfigUpdateRequest body;
    // The level is sent as Compatibility but read back as CompatibilityLevel in GetSubjectConfig,
    // so the two field names are not interchangeable.
    body.Compatibility = compatibilityLevel;
    if (auto r = api().UpdateSubjectLevelConfig(ctx, subject, body); r.Error) return Fail(r);
    return {};
  }

  // The mode is passed on as given, without a check here; a value the service refuses comes back
  // as a mapped error.
  errors::Status UpdateSubjectMode(const http::RequestContext& caller, const std::string& subject,
                                   const std::string& mode) const override {
    auto ctx = Context(caller);
    log_.Debug("updating schema mode", "subject", subject, "schema mode", mode);
    lexicor::ModeUpdateRequest body;
    body.Mode = mode;
    if (auto r = api().UpdateMode(ctx, subject, body); r.Error) return Fail(r);
    return {};
  }

 private:
  const lexicor::DefaultApi& api() const { return sdkHttpClient_->DefaultApi; }

  // Pause, resume and reset: the name alone; a 404 counts as done.
  errors::Status ExporterStep(const http::RequestContext& caller, const std::string& name,
                              core::Outcome<lexicor::UpdateExporterResponse> (lexicor::DefaultApi::*step)(
                                  const http::RequestContext&, const std::string&) const,
                              std::string_view done) const {
    auto ctx = Context(caller);
    // The parentheses around api().*step are required, because a call binds more tightly than the
    // .* operator.
    auto r = (api().*step)(ctx, name);
    if (core::NotFound(r)) return {};
    if (r.Error) return Fail(r);
    log_.Debug(done, "name", name);
    return {};
  }

  // Runs once per operation, so both requests of a two-step operation share one context. The HTTP
  // client is taken from the generated client's configuration and dereferenced unchecked, which
  // relies on the default being stored there when NewLexicorRestAPI was given none.
  http::RequestContext Context(const http::RequestContext& caller) const {
    return http::GetAuthenticationContext(caller, auth_ ? &*auth_ : nullptr, http::kLexicor,
                                          *sdkHttpClient_->GetConfig().HTTPClient);
  }

  // Accepts outcomes of different value types, which share Error and Response. When no response
  // arrived, nullptr tells the mapping so. The result converts to both Status and Result return
  // types.
  template <class O>
  std::unexpected<errors::ErrorValue> Fail(const O& o) const {
    return std::unexpected(
        lxcrRestError(sdkHttpClient_->GetConfig().BasePath, o.Error, o.Response ? &*o.Response : nullptr, log_));
  }

  // Must stay declared before sdkHttpClient_, which is constructed from *cfg_: members are
  // initialised in declaration order and destroyed in reverse, so the configuration exists for as
  // long as its user does.
  std::unique_ptr<core::Configuration> cfg_;  // referenced by sdkHttpClient_
  std::unique_ptr<lexicor::APIClient> sdkHttpClient_;
  std::optional<http::Credentials> auth_;
  log::Logger log_;
};

}  // namespace

// Returns a plain pointer, not a Result, because the step that can fail with an error, building
// the HTTP client from settings, is left to the caller. The endpoint becomes the base path with
// nothing appended.
std::unique_ptr<ILexicorClient> NewLexicorRestAPI(const std::string& endpoint, const http::Credentials* auth,
                                                  std::optional<http::Client> httpClient, const log::Logger& log) {
  auto cfg = std::make_unique<core::Configuration>();
  cfg->BasePath = endpoint;
  cfg->UserAgent = "ostrel-operator";
  cfg->HTTPClient = std::move(httpClient);  // none: the generated client stores pkg/http's default
  return std::make_unique<LexicorClient>(std::move(cfg), auth, log);
}

// The operations map their failures through this function, so an error produced here keeps the
// service's record findable for the predicates below.
errors::ErrorValue lxcrRestError(std::string_view basePath, const errors::ErrorValue& err,
                                 const http::Response* httpResp, const log::Logger& log) {
  return core::MapRESTError<core::GenericOpenAPIError>(kTexts, basePath, err, httpResp, log);
}

// These six codes all begin with 404, so the HTTP status could not tell them apart and the
// record's code is compared. An answer without a parsed record matches none of them, even if its
// status is 404.
bool IsSubjectNotFoundError(const errors::ErrorValue& err) { return HasCode(err, 40401); }
bool IsVersionNotFoundError(const errors::ErrorValue& err) { return HasCode(err, 40402); }
bool IsSubjectSoftDeletedError(const errors::ErrorValue& err) { return HasCode(err, 40404); }
bool IsVersionSoftDeletedError(const errors::ErrorValue& err) { return HasCode(err, 40406); }
bool IsSubjectCompatibilityNotConfiguredError(const errors::ErrorValue& err) { return HasCode(err, 40408); }
bool IsSchemaModeNotConfiguredError(const errors::ErrorValue& err) { return HasCode(err, 40409); }

// True only for status 500 without a parsed error record. A 500 that carries a record gives false,
// as do other server errors such as 503.
bool IsInternalServerError(const errors::ErrorValue& err) {
  if (!err) return false;
  const auto* s = core::FindError<core::ServiceError>(err);
  return s != nullptr && !s->Parsed && s->Status == 500;
}

}  // namespace ostrel::lexicor_client
