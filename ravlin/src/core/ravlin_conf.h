// ravlin_conf.h: the configuration objects and the property table that
// drives them. The rest of the library reads the parsed values straight from
// the slots below.
#ifndef RAVLIN_CONF_H
#define RAVLIN_CONF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kes/keslist.h"
#include "ravlin_int.h"
#include "core/ravlin_proto_str.h"

/* Scope and flag bits of a property. */
enum : int {
  RVL_GLOBAL = 0x1,
  RVL_PRODUCER = 0x2,
  RVL_CONSUMER = 0x4,
  RVL_TOPIC = 0x8,
  RVL_DEPRECATED = 0x20,
  RVL_HIDDEN = 0x40,
  RVL_HIGH = 0x80,
  RVL_MED = 0x100,
  RVL_EXPERIMENTAL = 0x200,
  RVL_SENSITIVE = 0x400,
};

typedef enum {
  RAVLIN_C_STR,
  RAVLIN_C_INT,
  RAVLIN_C_DBL,
  RAVLIN_C_S2I,  /* enum */
  RAVLIN_C_S2F,  /* flags */
  RAVLIN_C_BOOL,
  RAVLIN_C_PTR,
  RAVLIN_C_PATLIST,
  RAVLIN_C_KSTR, /* protocol string */
  RAVLIN_C_ALIAS,
  RAVLIN_C_INTERNAL,
  RAVLIN_C_INVALID,
} ravlin_conf_type_t;

typedef enum {
  RAVLIN_CONF_SET_MODE_REPLACE = 0,
  RAVLIN_CONF_SET_MODE_ADD = 1,
  RAVLIN_CONF_SET_MODE_DEL = 2,
} ravlin_conf_set_mode_t;

inline constexpr int RAVLIN_CONF_MODIFIED_WORDS = 33; /* 2112 slots */
inline constexpr int RAVLIN_CONF_S2I_MAX = 21;

struct ravlin_conf_prop_s;
typedef struct ravlin_conf_prop_s ravlin_conf_prop_t;

struct ravlin_conf_prop_s {
  int scope;
  const char *name;
  ravlin_conf_type_t type;
  int offset; /* of the value slot in the scope's object; -1 for none */
  const char *desc;
  int vmin;
  int vmax;
  int vdef;
  const char *sdef; /* for an alias: the target's name */
  void *pdef;
  double ddef;
  double dmin;
  double dmax;
  struct {
    int val;
    const char *str;
    const char *unsupported; /* why this value is not available in this build */
  } s2i[RAVLIN_CONF_S2I_MAX];
  const char *unsupported;
  int (*validate)(const ravlin_conf_prop_t *prop, const char *val, int ival);
  void (*ctor)(int scope, void *pconf);
  void (*dtor)(int scope, void *pconf);
  void (*copy)(int scope, void *pdst, const void *psrc, void *dstptr, const void *srcptr,
               size_t filter_cnt, const char **filter);
  ravlin_conf_res_t (*set)(int scope, void *pconf, const char *name, const char *value,
                           void *dstptr, ravlin_conf_set_mode_t set_mode, char *errstr,
                           size_t errstr_size);
};

/* The table: 164 global entries, then 22 topic entries, then an entry with
 * an empty name. */
extern const ravlin_conf_prop_t ravlin_properties[];

struct ravlin_topic_conf_s {
  uint64_t modified[RAVLIN_CONF_MODIFIED_WORDS]; /* "set explicitly" marks */
  int request_required_acks; /* request.required.acks */
  int request_timeout_ms; /* request.timeout.ms */
  int message_timeout_ms; /* message.timeout.ms */
  int queuing_strategy; /* queuing.strategy */
  int produce_offset_report; /* produce.offset.report */
  char *partitioner; /* partitioner */
  void *partitioner_cb; /* partitioner_cb */
  void *msg_order_cmp; /* msg_order_cmp */
  void *opaque; /* opaque */
  int compression_codec; /* compression.codec */
  int compression_level; /* compression.level */
  int auto_commit_enable; /* auto.commit.enable */
  int auto_commit_interval_ms; /* auto.commit.interval.ms */
  int auto_offset_reset; /* auto.offset.reset */
  char *offset_store_path; /* offset.store.path */
  int offset_store_sync_interval_ms; /* offset.store.sync.interval.ms */
  int offset_store_method; /* offset.store.method */
  int consume_callback_max_messages; /* consume.callback.max.messages */
};

/* The interceptor lists and remembered interceptor settings; kept and freed here,
 * filled by the interceptor module. */
struct ravlin_conf_interceptors_s {
  kes_list_t on_conf_set;
  kes_list_t on_conf_dup;
  kes_list_t on_conf_destroy;
  kes_list_t on_new;
  kes_list_t on_destroy;
  kes_list_t on_send;
  kes_list_t on_acknowledgement;
  kes_list_t on_consume;
  kes_list_t on_commit;
  kes_list_t on_request_sent;
  kes_list_t on_response_received;
  kes_list_t on_thread_start;
  kes_list_t on_thread_exit;
  kes_list_t on_broker_state_change;
  kes_list_t config; /* kes_strtup_t: settings the interceptors consumed */
  /* Plug-in libraries whose code may sit in the lists above: each entry
   * holds the library loaded until the lists are freed, so unloading or
   * reloading plug-ins never leaves a registered function without its code. */
  kes_list_t libs;
};

struct ravlin_conf_s {
  uint64_t modified[RAVLIN_CONF_MODIFIED_WORDS]; /* "set explicitly" marks */
  int builtin_features; /* builtin.features */
  char *client_id; /* client.id */
  char *client_software_name; /* client.software.name */
  char *client_software_version; /* client.software.version */
  char *metadata_broker_list; /* metadata.broker.list */
  int message_max_bytes; /* message.max.bytes */
  int message_copy_max_bytes; /* message.copy.max.bytes */
  int receive_message_max_bytes; /* receive.message.max.bytes */
  int max_in_flight_requests_per_connection; /* max.in.flight.requests.per.connection */
  int metadata_request_timeout_ms; /* metadata.request.timeout.ms */
  int topic_metadata_refresh_interval_ms; /* topic.metadata.refresh.interval.ms */
  int metadata_max_age_ms; /* metadata.max.age.ms */
  int topic_metadata_refresh_fast_interval_ms; /* topic.metadata.refresh.fast.interval.ms */
  int topic_metadata_refresh_fast_cnt; /* topic.metadata.refresh.fast.cnt */
  int topic_metadata_refresh_sparse; /* topic.metadata.refresh.sparse */
  int topic_metadata_propagation_max_ms; /* topic.metadata.propagation.max.ms */
  ravlin_pattern_list_t *topic_blacklist; /* topic.blacklist */
  int socket_timeout_ms; /* socket.timeout.ms */
  int socket_blocking_max_ms; /* socket.blocking.max.ms */
  int socket_send_buffer_bytes; /* socket.send.buffer.bytes */
  int socket_receive_buffer_bytes; /* socket.receive.buffer.bytes */
  int socket_keepalive_enable; /* socket.keepalive.enable */
  int socket_nagle_disable; /* socket.nagle.disable */
  int socket_max_fails; /* socket.max.fails */
  int broker_address_ttl; /* broker.address.ttl */
  int broker_address_family; /* broker.address.family */
  int socket_connection_setup_timeout_ms; /* socket.connection.setup.timeout.ms */
  int connections_max_idle_ms; /* connections.max.idle.ms */
  int enable_sparse_connections; /* enable.sparse.connections */
  int reconnect_backoff_jitter_ms; /* reconnect.backoff.jitter.ms */
  int reconnect_backoff_ms; /* reconnect.backoff.ms */
  int reconnect_backoff_max_ms; /* reconnect.backoff.max.ms */
  int statistics_interval_ms; /* statistics.interval.ms */
  int enabled_events; /* enabled_events */
  void *error_cb; /* error_cb */
  void *throttle_cb; /* throttle_cb */
  void *stats_cb; /* stats_cb */
  int enable_random_seed; /* enable.random.seed */
  int log_connection_close; /* log.connection.close */
  void *background_event_cb; /* background_event_cb */
  void *socket_cb; /* socket_cb */
  void *connect_cb; /* connect_cb */
  void *closesocket_cb; /* closesocket_cb */
  void *open_cb; /* open_cb */
  void *resolve_cb; /* resolve_cb */
  void *opaque; /* opaque */
  int internal_termination_signal; /* internal.termination.signal */
  int api_version_request; /* api.version.request */
  int api_version_request_timeout_ms; /* api.version.request.timeout.ms */
  int api_version_fallback_ms; /* api.version.fallback.ms */
  char *broker_version_fallback; /* broker.version.fallback */
  int allow_auto_create_topics; /* allow.auto.create.topics */
  int security_protocol; /* security.protocol */
  char *ssl_cipher_suites; /* ssl.cipher.suites */
  char *ssl_curves_list; /* ssl.curves.list */
  char *ssl_sigalgs_list; /* ssl.sigalgs.list */
  char *ssl_key_location; /* ssl.key.location */
  char *ssl_key_password; /* ssl.key.password */
  char *ssl_key_pem; /* ssl.key.pem */
  char *ssl_certificate_location; /* ssl.certificate.location */
  char *ssl_certificate_pem; /* ssl.certificate.pem */
  char *ssl_ca_location; /* ssl.ca.location */
  char *ssl_ca_pem; /* ssl.ca.pem */
  char *ssl_ca_certificate_stores; /* ssl.ca.certificate.stores */
  char *ssl_crl_location; /* ssl.crl.location */
  char *ssl_keystore_location; /* ssl.keystore.location */
  char *ssl_keystore_password; /* ssl.keystore.password */
  char *ssl_providers; /* ssl.providers */
  char *ssl_engine_location; /* ssl.engine.location */
  char *ssl_engine_id; /* ssl.engine.id */
  void *ssl_engine_callback_data; /* ssl_engine_callback_data */
  int enable_ssl_certificate_verification; /* enable.ssl.certificate.verification */
  int ssl_endpoint_identification_algorithm; /* ssl.endpoint.identification.algorithm */
  void *ssl_certificate_verify_cb; /* ssl.certificate.verify_cb */
  char *sasl_mechanisms; /* sasl.mechanisms */
  char *sasl_kerberos_service_name; /* sasl.kerberos.service.name */
  char *sasl_kerberos_principal; /* sasl.kerberos.principal */
  char *sasl_kerberos_kinit_cmd; /* sasl.kerberos.kinit.cmd */
  char *sasl_kerberos_keytab; /* sasl.kerberos.keytab */
  int sasl_kerberos_min_time_before_relogin; /* sasl.kerberos.min.time.before.relogin */
  char *sasl_username; /* sasl.username */
  char *sasl_password; /* sasl.password */
  char *sasl_oauthbearer_config; /* sasl.oauthbearer.config */
  int enable_sasl_oauthbearer_unsecure_jwt; /* enable.sasl.oauthbearer.unsecure.jwt */
  void *oauthbearer_token_refresh_cb; /* oauthbearer_token_refresh_cb */
  int enable_sasl_queue; /* enable_sasl_queue */
  int sasl_oauthbearer_method; /* sasl.oauthbearer.method */
  char *sasl_oauthbearer_client_id; /* sasl.oauthbearer.client.id */
  char *sasl_oauthbearer_client_secret; /* sasl.oauthbearer.client.secret */
  char *sasl_oauthbearer_scope; /* sasl.oauthbearer.scope */
  char *sasl_oauthbearer_extensions; /* sasl.oauthbearer.extensions */
  char *sasl_oauthbearer_token_endpoint_url; /* sasl.oauthbearer.token.endpoint.url */
  char *plugin_library_paths; /* plugin.library.paths */
  char *group_id; /* group.id */
  char *group_instance_id; /* group.instance.id */
  char *partition_assignment_strategy; /* partition.assignment.strategy */
  int session_timeout_ms; /* session.timeout.ms */
  int heartbeat_interval_ms; /* heartbeat.interval.ms */
  ravlin_proto_str_t *group_protocol_type; /* group.protocol.type */
  /* The partition assignors of a consumer (ravlin_assignor_t *, enabled ones
   * first in strategy order) and how many are enabled; set by
   * ravlin_assignors_init, freed by ravlin_assignors_term. */
  kes_list_t partition_assignors;
  int enabled_assignor_cnt;
  int group_protocol; /* group.protocol */
  char *group_remote_assignor; /* group.remote.assignor */
  int coordinator_query_interval_ms; /* coordinator.query.interval.ms */
  int max_poll_interval_ms; /* max.poll.interval.ms */
  int enable_auto_commit; /* enable.auto.commit */
  int auto_commit_interval_ms; /* auto.commit.interval.ms */
  int enable_auto_offset_store; /* enable.auto.offset.store */
  int queued_min_messages; /* queued.min.messages */
  int queued_max_messages_kbytes; /* queued.max.messages.kbytes */
  int fetch_wait_max_ms; /* fetch.wait.max.ms */
  int fetch_queue_backoff_ms; /* fetch.queue.backoff.ms */
  int fetch_message_max_bytes; /* fetch.message.max.bytes */
  int fetch_max_bytes; /* fetch.max.bytes */
  int fetch_min_bytes; /* fetch.min.bytes */
  int fetch_error_backoff_ms; /* fetch.error.backoff.ms */
  int offset_store_method; /* offset.store.method */
  int isolation_level; /* isolation.level */
  void *consume_cb; /* consume_cb */
  void *rebalance_cb; /* rebalance_cb */
  void *offset_commit_cb; /* offset_commit_cb */
  int enable_partition_eof; /* enable.partition.eof */
  int check_crcs; /* check.crcs */
  ravlin_proto_str_t *client_rack; /* client.rack */
  char *transactional_id; /* transactional.id */
  int transaction_timeout_ms; /* transaction.timeout.ms */
  int enable_idempotence; /* enable.idempotence */
  int enable_gapless_guarantee; /* enable.gapless.guarantee */
  int queue_buffering_max_messages; /* queue.buffering.max.messages */
  int queue_buffering_max_kbytes; /* queue.buffering.max.kbytes */
  double queue_buffering_max_ms; /* queue.buffering.max.ms */
  int message_send_max_retries; /* message.send.max.retries */
  int retry_backoff_ms; /* retry.backoff.ms */
  int retry_backoff_max_ms; /* retry.backoff.max.ms */
  int queue_buffering_backpressure_threshold; /* queue.buffering.backpressure.threshold */
  int compression_codec; /* compression.codec */
  int batch_num_messages; /* batch.num.messages */
  int batch_size; /* batch.size */
  int delivery_report_only_error; /* delivery.report.only.error */
  void *dr_cb; /* dr_cb */
  void *dr_msg_cb; /* dr_msg_cb */
  int sticky_partitioning_linger_ms; /* sticky.partitioning.linger.ms */
  int client_dns_lookup; /* client.dns.lookup */
  int enable_metrics_push; /* enable.metrics.push */
  ravlin_log_conf_t log; /* debug, log_level, log.queue, log.thread.name, log_cb */
  struct {
    void *key;  /* ssl_key */
    void *cert; /* ssl_certificate */
    void *ca;   /* ssl_ca */
  } ssl;        /* certificates set in memory; owned by the certificate module */
  ravlin_conf_interceptors_s interceptors;
  struct {
    int broker_cnt; /* test.mock.num.brokers */
    int broker_rtt; /* test.mock.broker.rtt */
  } mock;
  struct {
    void *handle_ProduceResponse; /* ut_handle_ProduceResponse */
  } ut;
  ravlin_topic_conf_t *topic_conf; /* default_topic_conf, owned */
  kes_list_t plugins;              /* loaded plug-ins */

  /* Derived by finalisation. */
  int64_t buffering_max_us;     /* linger.ms in microseconds */
  int sparse_connect_intvl;     /* ms, with enable.sparse.connections */
  int topic_conf_replaced;      /* a default topic configuration with set properties was replaced */
  int sw_name_sanitized;        /* client.software.name was changed to make it safe */
  int sw_version_sanitized;     /* client.software.version was changed to make it safe */
};

/* Frees everything a global configuration holds, leaving the record itself
 * (a handle's own copy lives inside the handle). */
void ravlin_conf_destroy0(ravlin_conf_t *conf);
/* The same for a topic configuration kept by value (a topic's own copy). */
void ravlin_topic_conf_destroy0(ravlin_topic_conf_t *tconf);

/* A plain copy of a configuration record shares the strings of its source;
 * this gives conf copies of its own of every string slot (texts and protocol
 * strings), so either record may set or free them without the other
 * pointing at freed memory. The other slots stay shared. */
void ravlin_conf_own_strings(ravlin_conf_t *conf);
/* Frees the string slots alone (sensitive ones wiped first) and clears
 * them: what a record that shared everything else still owns. */
void ravlin_conf_free_strings(ravlin_conf_t *conf);

/* Lookup in table order, following aliases; nullptr when unknown in the scope. */
const ravlin_conf_prop_t *ravlin_conf_prop_find(int scope, const char *name);

/* Stores a pointer property of a global configuration, as the dedicated
 * setters do; for the library's own hooks without a public setter
 * (ut_handle_ProduceResponse). The property must exist. */
void ravlin_conf_set_ptr_internal(ravlin_conf_t *conf, const char *name, const void *ptr);

/* Whether a property was set explicitly; the name must exist (else the
 * process stops). */
int ravlin_conf_is_modified(const ravlin_conf_t *conf, const char *name);
int ravlin_topic_conf_is_modified(const ravlin_topic_conf_t *tconf, const char *name);

void ravlin_conf_desensitize(ravlin_conf_t *conf);
void ravlin_topic_conf_desensitize(ravlin_topic_conf_t *tconf);

/* Logs the explicitly set properties, sensitive values redacted, when the
 * conf debug context is on. */
void ravlin_anyconf_dump_dbg(ravlin_t *rk, int scope, const void *conf, const char *description);

/* Splits "key=value" texts into one allocation of key, value pointers
 * alternating; nullptr when an entry has no "=" or begins with one. */
char **ravlin_conf_kv_split(const char **input, size_t incnt, size_t *cntp);

/* Finalisation: nullptr on success, else a fixed error text. */
const char *ravlin_conf_finalize(ravlin_type_t cltype, ravlin_conf_t *conf);
const char *ravlin_topic_conf_finalize(ravlin_type_t cltype, const ravlin_conf_t *conf,
                                       ravlin_topic_conf_t *tconf);

/* Warnings after the handle exists; returns the number of properties that
 * got a deprecation or wrong-client-type warning. */
int ravlin_conf_warn0(ravlin_t *rk, ravlin_type_t cltype, const ravlin_conf_t *conf,
                      int broker_cnt);
int ravlin_anyconf_warn_deprecated(ravlin_t *rk, ravlin_type_t cltype, const ravlin_conf_t *conf,
                                   int scope, const void *pconf);

/* Validate hooks of the table. */
int ravlin_conf_validate_broker_version(const ravlin_conf_prop_t *prop, const char *val, int ival);
int ravlin_conf_validate_single(const ravlin_conf_prop_t *prop, const char *val, int ival);
int ravlin_conf_validate_partitioner(const ravlin_conf_prop_t *prop, const char *val, int ival);

/* Software name and version as sent to brokers. */
int ravlin_sw_str_is_safe(const char *str);
void ravlin_sw_str_sanitize_inplace(char *str);

/* Hooks of the interceptor, plug-in and certificate entries. */
void ravlin_conf_interceptor_ctor(int scope, void *pconf);
void ravlin_conf_interceptor_dtor(int scope, void *pconf);
void ravlin_conf_interceptor_copy(int scope, void *pdst, const void *psrc, void *dstptr,
                                  const void *srcptr, size_t filter_cnt, const char **filter);
ravlin_conf_res_t ravlin_plugins_conf_set(int scope, void *pconf, const char *name,
                                          const char *value, void *dstptr,
                                          ravlin_conf_set_mode_t set_mode, char *errstr,
                                          size_t errstr_size);
/* Unloads the configuration's plug-ins and loads those of paths (";" separated). */
ravlin_conf_res_t ravlin_plugins_conf_set0(ravlin_conf_t *conf, const char *paths, char *errstr,
                                           size_t errstr_size);
/* The dynamic loader: open with immediate binding (a name without an
 * extension is tried again with ".so"), look a symbol up, close; the last
 * message (an owned copy, line breaks as ".") of the loader. */
void *kes_dl_open(const char *path, char *errstr, size_t errstr_size);
void *kes_dl_sym(void *handle, const char *symbol, char *errstr, size_t errstr_size);
void kes_dl_close(void *handle);
char *kes_dl_error(void);
void ravlin_conf_cert_dtor(int scope, void *pconf);
void ravlin_conf_cert_copy(int scope, void *pdst, const void *psrc, void *dstptr,
                           const void *srcptr, size_t filter_cnt, const char **filter);

/* The on_conf_* interceptors of a global configuration. */
ravlin_conf_res_t ravlin_interceptors_on_conf_set(ravlin_conf_t *conf, const char *name,
                                                  const char *val, char *errstr,
                                                  size_t errstr_size);
void ravlin_interceptors_on_conf_dup(ravlin_conf_t *new_conf, const ravlin_conf_t *old_conf,
                                     size_t filter_cnt, const char **filter);
void ravlin_interceptors_on_conf_destroy(ravlin_conf_t *conf);

/* Typed option values of the administrative option objects. */
typedef enum {
  RAVLIN_CONFVAL_INT = 0,
  RAVLIN_CONFVAL_STR = 1,
  RAVLIN_CONFVAL_PTR = 2,
} ravlin_confval_type_t;

typedef struct ravlin_confval_s {
  const char *name;
  ravlin_confval_type_t valuetype;
  int is_set;
  int is_enabled; /* supported for this operation */
  union {
    struct {
      int v;
      int vmin;
      int vmax;
      int vdef;
    } INT;
    struct {
      char *v;
      size_t minlen; /* 0: no limit */
      size_t maxlen; /* 0: no limit */
      const char *vdef;
    } STR;
    void *PTR;
  } u;
} ravlin_confval_t;

void ravlin_confval_init_int(ravlin_confval_t *confval, const char *name, int vmin, int vmax,
                             int vdef);
void ravlin_confval_init_ptr(ravlin_confval_t *confval, const char *name);
void ravlin_confval_disable(ravlin_confval_t *confval, const char *name);
ravlin_resp_err_t ravlin_confval_set_type(ravlin_confval_t *confval, ravlin_confval_type_t valuetype,
                                          const void *valuep, char *errstr, size_t errstr_size);
int ravlin_confval_get_int(const ravlin_confval_t *confval);
const char *ravlin_confval_get_str(const ravlin_confval_t *confval);
void *ravlin_confval_get_ptr(const ravlin_confval_t *confval);

#endif /* RAVLIN_CONF_H */
