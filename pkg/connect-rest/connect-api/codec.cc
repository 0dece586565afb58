// The JSON codecs of the Connect models, on the streaming reader of the
// generated clients (keys matched regardless of case, unknown keys skipped,
// a value of the wrong kind a decoding error).
#include "pkg/connect-rest/connect-api/connect_api.h"
#include "pkg/restapi/core/json_reader.h"

namespace ostrel::restapi::core {

namespace ca = ::ostrel::connect_rest::connect_api;

namespace {

// Reads the value of key into the member whose key matches it (exactly,
// else regardless of case), or skips it. keys and members pair up in order.
template <class... M>
void Fields(Reader& r, std::string_view key, std::initializer_list<std::string_view> keys, M&... members) {
  static_assert(sizeof...(M) > 0);
  int f = FieldIndex(key, std::span<const std::string_view>(keys.begin(), keys.size()));
  if (f < 0) return r.Skip();
  r.Enter(keys.begin()[f]);
  int i = 0;
  ((i++ == f ? Codec<M>::Decode(r, members) : void()), ...);
  r.Leave();
}

}  // namespace

// The decoder of a record: its name and the Fields call of its keys.
#define OSTREL_CONNECT_CODEC(Type, ...)                                           \
  template <>                                                                     \
  struct Codec<ca::Type> {                                                        \
    static constexpr std::string_view kName = #Type;                              \
    static void Decode(Reader& r, ca::Type& o) {                                  \
      r.Object(kName, [&](std::string_view k) { Fields(r, k, __VA_ARGS__); });    \
    }                                                                             \
  };

OSTREL_CONNECT_CODEC(ConnectWorkerInfo, {"version", "commit", "kafka_cluster_id"}, o.Version, o.Commit,
                     o.KafkaClusterId)
OSTREL_CONNECT_CODEC(ConnectorState, {"state", "worker_id", "trace"}, o.State, o.WorkerId, o.Trace)
OSTREL_CONNECT_CODEC(TaskState, {"id", "state", "worker_id", "trace"}, o.Id, o.State, o.WorkerId, o.Message)
OSTREL_CONNECT_CODEC(ConnectorStatus, {"name", "connector", "tasks", "type"}, o.Name, o.ConnectorState, o.Tasks,
                     o.ConnectorType)
OSTREL_CONNECT_CODEC(ConnectorResponse, {"name", "config", "tasks", "type"}, o.Name, o.Config, o.Tasks, o.Type)
OSTREL_CONNECT_CODEC(ConnectorPlugin, {"class", "type", "version"}, o.Class, o.Type, o.Version)
OSTREL_CONNECT_CODEC(ConfigDefinition,
                     {"name", "type", "required", "default_value", "importance", "documentation", "group", "width",
                      "display_name", "dependents", "order"},
                     o.Name, o.Type, o.Required, o.DefaultValue, o.Importance, o.Documentation, o.Group, o.Width,
                     o.DisplayName, o.Dependents, o.Order)
OSTREL_CONNECT_CODEC(ConfigValue, {"name", "value", "recommended_values", "errors", "visible"}, o.Name, o.Value,
                     o.RecommendedValues, o.Errors, o.Visible)
OSTREL_CONNECT_CODEC(Configs, {"definition", "value"}, o.Definition, o.Value)
OSTREL_CONNECT_CODEC(ValidatedConnectorConfig, {"name", "error_count", "groups", "configs"}, o.Name, o.ErrorCount,
                     o.Groups, o.Configs)

#undef OSTREL_CONNECT_CODEC

}  // namespace ostrel::restapi::core

namespace ostrel::connect_rest::connect_api {

template <class T>
std::expected<void, std::string> Decode(std::string_view body, T& out) {
  return restapi::core::DecodeJSON(body, out);
}

template std::expected<void, std::string> Decode(std::string_view, ConnectWorkerInfo&);
template std::expected<void, std::string> Decode(std::string_view, ConnectorStatus&);
template std::expected<void, std::string> Decode(std::string_view, ConnectorResponse&);
template std::expected<void, std::string> Decode(std::string_view, ValidatedConnectorConfig&);
template std::expected<void, std::string> Decode(std::string_view, ConfigMap&);
template std::expected<void, std::string> Decode(std::string_view, std::vector<std::string>&);
template std::expected<void, std::string> Decode(std::string_view, std::vector<ConnectorPlugin>&);

}  // namespace ostrel::connect_rest::connect_api
