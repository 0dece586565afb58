// ravlin_conf_check.cc: finalisation and validation of configurations: the
// cross-property rules, derived defaults, the software identity sent to
// brokers, and the warnings logged once a handle exists.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "broker/ravlin_broker.h"
#include "core/ravlin_handle.h"
#include "kes/kesstring.h"
#include "core/ravlin_conf.h"

namespace {

/* Event bit that makes the handle start its background thread. */
constexpr int kEventBackground = 0x200;

// The isascii test keeps the answer the same in every locale, since isalnum alone may accept bytes
// above 127. The unsigned char casts avoid passing a negative value, which isalnum does not allow.
bool is_alnum(char c) { return isascii(static_cast<unsigned char>(c)) && isalnum(static_cast<unsigned char>(c)); }
bool is_sw_char(char c) { return is_alnum(c) || c == '-' || c == '.'; }

/* Sanitises in place; true when the text changed. */
bool sw_sanitize(char *str) {
  // A null string counts as unchanged, so ravlin_conf_finalize can pass its fields without
  // checking them first.
  if (!str) return false;
  // The sanitiser overwrites its argument, so the old text is kept on the stack for the
  // comparison. The extra byte holds the terminator.
  size_t before = strlen(str);
  char *copy = static_cast<char *>(alloca(before + 1));
  memcpy(copy, str, before + 1);
  ravlin_sw_str_sanitize_inplace(str);
  return strcmp(copy, str) != 0;
}

}  // namespace

// Checks the form that ravlin_sw_str_sanitize_inplace produces: allowed characters only, with a
// letter or digit at both ends. "a-b.1" passes, "-ab" and "a b" fail, and an empty string passes.
// The argument must not be null.
int ravlin_sw_str_is_safe(const char *str) {
  if (!*str) return 1;
  for (const char *s = str; *s; s++)
    if (!is_sw_char(*s)) return 0;
  // The early return for an empty string guarantees len >= 1 here, so str[len - 1] stays inside
  // the string.
  size_t len = strlen(str);
  return is_alnum(str[0]) && is_alnum(str[len - 1]);
}

// Drops leading characters that are not letters or digits, turns other disallowed ones into '-',
// then trims the tail. "--my app!" becomes "my-app-" and then "my-app"; "***" ends up empty.
void ravlin_sw_str_sanitize_inplace(char *str) {
  char *s = str;
  while (*s && !is_alnum(*s)) s++;
  // The write position starts at or before the read position and both advance together, so no
  // unread character is overwritten and the text never grows.
  char *d = str;
  for (; *s; s++) *d++ = is_sw_char(*s) ? *s : '-';
  *d = '\0';
  while (d > str && !is_alnum(d[-1])) *--d = '\0';
}

/* Validate hooks */

int ravlin_conf_validate_partitioner(const ravlin_conf_prop_t *, const char *val, int) {
  // Matching is exact and case-sensitive: "murmur2" is accepted, "Murmur2" is not.
  static const char *names[] = {"random", "consistent", "consistent_random", "murmur2",
                                "murmur2_random", "fnv1a", "fnv1a_random"};
  for (const char *n : names)
    if (!strcmp(val, n)) return 1;
  return 0;
}

// Refuses lists by refusing their separators: "a,b" and "a b" fail, "a" passes, and so does an
// empty string.
int ravlin_conf_validate_single(const ravlin_conf_prop_t *, const char *val, int) {
  return !strchr(val, ',') && !strchr(val, ' ');
}

int ravlin_conf_validate_broker_version(const ravlin_conf_prop_t *, const char *val, int) {
  /* Valid when the legacy table for the version has API versions (all but
   * the 0.7 and 0.6 rows). */
  ravlin_ApiVersion_t *apis;
  // The table pointer and count only satisfy the call; the verdict is its return value.
  size_t cnt;
  return ravlin_get_legacy_ApiVersions(val, &apis, &cnt, nullptr);
}

/* Finalisation */

const char *ravlin_conf_finalize(ravlin_type_t cltype, ravlin_conf_t *conf) {
  /* 1. The software identity sent to brokers. */
  if (!conf->client_software_name) ravlin_conf_set(conf, "client.software.name", "libravlin", nullptr, 0);
  // Both defaults are filled in before the sanitising below, so they go through the same character
  // rules as values from the application.
  if (!conf->client_software_version)
    ravlin_conf_set(conf, "client.software.version", ravlin_version_str(), nullptr, 0);
  // Sanitising replaces the text, so these flags are the only record that it changed.
  // ravlin_conf_warn0 reads them later, when there is a handle to log with.
  conf->sw_name_sanitized = sw_sanitize(conf->client_software_name);
  conf->sw_version_sanitized = sw_sanitize(conf->client_software_version);

  /* 2. Mandatory callbacks. */
  if (!conf->socket_cb) return "Mandatory config property `socket_cb` not set";
  // From here on the first broken rule ends the function with its message. Adjustments already
  // made to conf are not rolled back; a null return means that all the rules held.
  if (!conf->open_cb) return "Mandatory config property `open_cb` not set";

  /* 3, 4. TLS material. */
  if (conf->ssl_keystore_location && !conf->ssl_keystore_password)
    return "`ssl.keystore.password` is mandatory when `ssl.keystore.location` is set";
  if (conf->ssl.ca && (conf->ssl_ca_location || conf->ssl_ca_pem))
    return "`ssl.ca.location` or `ssl.ca.pem`, and memory-based set_ssl_cert(CERT_CA) are "
           "mutually exclusive.";

  /* 5. OAUTHBEARER. */
  if (conf->sasl_mechanisms && !strcasecmp(conf->sasl_mechanisms, "OAUTHBEARER")) {
    // Unsecured tokens, the application's refresh callback and the OIDC method compete as token
    // sources, so the unsecured setting is refused alongside either of the others.
    if (conf->enable_sasl_oauthbearer_unsecure_jwt) {
      if (conf->oauthbearer_token_refresh_cb)
        return "`enable.sasl.oauthbearer.unsecure.jwt` and `oauthbearer_token_refresh_cb` are "
               "mutually exclusive";
      if (conf->sasl_oauthbearer_method == 1)
        return "`enable.sasl.oauthbearer.unsecure.jwt` and `sasl.oauthbearer.method=oidc` are "
               "mutually exclusive";
    } else if (conf->sasl_oauthbearer_method == 1) {
      // The missing-value check has to come before the search for ':' below, because strchr must
      // not be given a null pointer.
      if (!conf->sasl_oauthbearer_client_id)
        return "`sasl.oauthbearer.client.id` is mandatory when `sasl.oauthbearer.method=oidc` is "
               "set";
      if (!conf->sasl_oauthbearer_client_secret)
        return "`sasl.oauthbearer.client.secret` is mandatory when `sasl.oauthbearer.method=oidc` "
               "is set";
      if (!conf->sasl_oauthbearer_token_endpoint_url)
        return "`sasl.oauthbearer.token.endpoint.url` is mandatory when "
               "`sasl.oauthbearer.method=oidc` is set";
      // HTTP Basic authentication separates the id from the secret with ':'.
      if (strchr(conf->sasl_oauthbearer_client_id, ':'))
        return "`sasl.oauthbearer.client.id` must not contain ':' (HTTP Basic authentication "
               "cannot carry it)";
      // With a refresh callback of its own the application supplies the tokens, so the events and
      // the queue setting stay as they were.
      if (!conf->oauthbearer_token_refresh_cb) {
        /* The built-in token retrieval runs on the background thread. */
        conf->enabled_events |= kEventBackground;
        conf->enable_sasl_queue = 1;
      }
    }
  }

  // The same pattern recurs in both branches: a value the application set is checked and refused
  // if it conflicts, while an untouched default is adjusted to fit.
  if (cltype == RAVLIN_CONSUMER) {
    /* 6. Consumer. */
    if (ravlin_conf_is_modified(conf, "fetch.max.bytes")) {
      if (conf->fetch_max_bytes < conf->message_max_bytes)
        return "`fetch.max.bytes` must be >= `message.max.bytes`";
    } else {
      // The product is formed in 64 bits because 2097152 kbytes * 1024 is already 2^31, one past
      // the int maximum. Narrowing it on the next line loses nothing, as cap is then below
      // fetch_max_bytes.
      long long cap = static_cast<long long>(conf->queued_max_messages_kbytes) * 1024;
      if (cap < conf->fetch_max_bytes) conf->fetch_max_bytes = static_cast<int>(cap);
      // The message size wins over the queue cap, so this must come second. With a 1024 kbyte
      // queue, fetch_max_bytes drops to 1048576, and a message_max_bytes of 2000000 then raises it
      // to 2000000.
      if (conf->fetch_max_bytes < conf->message_max_bytes)
        conf->fetch_max_bytes = conf->message_max_bytes;
    }
    // Needs the final fetch_max_bytes, so it follows the block above. A fetch limit of 1000000
    // requires a receive limit of at least 1000512.
    if (ravlin_conf_is_modified(conf, "receive.message.max.bytes")) {
      if (static_cast<long long>(conf->receive_message_max_bytes) <
          static_cast<long long>(conf->fetch_max_bytes) + 512)
        return "`receive.message.max.bytes` must be >= `fetch.max.bytes` + 512";
    } else if (conf->receive_message_max_bytes < conf->fetch_max_bytes + 512) {
      // The default is only ever raised; one that is already large enough is kept.
      conf->receive_message_max_bytes = conf->fetch_max_bytes + 512;
    }
    if (conf->max_poll_interval_ms < conf->session_timeout_ms)
      return "`max.poll.interval.ms`must be >= `session.timeout.ms`";
    // A consumer with idempotence set is not refused; the flag is simply cleared.
    conf->enable_idempotence = 0;
  } else {
    /* 7. Producer. */
    if (conf->transactional_id) {
      // This has to precede the idempotence block below, so that a transactional producer is held
      // to those rules even when the application never mentioned idempotence. Only an explicit
      // false is an error.
      if (!conf->enable_idempotence) {
        if (ravlin_conf_is_modified(conf, "enable.idempotence"))
          return "`transactional.id` requires `enable.idempotence=true`";
        conf->enable_idempotence = 1;
      }
      if (!ravlin_conf_is_modified(conf, "socket.timeout.ms")) {
        // The timeout is floored at 1000 before 100 is taken off: 60000 gives 59900, while 500
        // gives 900. Without the floor, a very small transaction timeout could yield a zero or
        // negative socket timeout.
        int t = conf->transaction_timeout_ms > 1000 ? conf->transaction_timeout_ms : 1000;
        conf->socket_timeout_ms = t - 100;
      } else if (static_cast<long long>(conf->socket_timeout_ms) >
                 static_cast<long long>(conf->transaction_timeout_ms) + 100) {
        return "`socket.timeout.ms` must be set <= `transaction.timeout.ms` + 100";
      }
    }
    if (conf->enable_idempotence) {
      if (!ravlin_conf_is_modified(conf, "max.in.flight")) {
        // A default above 5 is lowered without a message, whereas an explicit 6 is refused;
        // smaller values are kept either way.
        if (conf->max_in_flight_requests_per_connection > 5)
          conf->max_in_flight_requests_per_connection = 5;
      } else if (conf->max_in_flight_requests_per_connection > 5) {
        return "`max.in.flight` must be set <= 5 when `enable.idempotence` is true";
      }
      if (ravlin_conf_is_modified(conf, "retries")) {
        if (conf->message_send_max_retries <= 0)
          return "`retries` must be set >= 1 when `enable.idempotence` is true";
      } else {
        // The largest 32-bit int, so in practice the retry count is not what ends the attempts. An
        // explicit count is kept as long as it is at least 1.
        conf->message_send_max_retries = 2147483647;
      }
      if (ravlin_conf_is_modified(conf, "queue.buffering.backpressure.threshold") &&
          conf->queue_buffering_backpressure_threshold > 1)
        return "`queue.buffering.backpressure.threshold` must be set to 1 when "
               "`enable.idempotence` is true";
      // Also reached when the application set a value of 1 or less, so the threshold is exactly 1
      // for every idempotent producer.
      conf->queue_buffering_backpressure_threshold = 1;
    } else if (conf->enable_gapless_guarantee &&
               ravlin_conf_is_modified(conf, "enable.gapless.guarantee")) {
      // Reached only without idempotence, and only when the application asked for the guarantee
      // itself; a default value raises no error.
      return "`enable.gapless.guarantee` requires `enable.idempotence` to be enabled";
    }
    if (!ravlin_conf_is_modified(conf, "sticky.partitioning.linger.ms")) {
      // Twice the linger time, capped at 900000 ms. The fraction is cut before doubling, so 5.5
      // gives 10. Working in 64 bits lets the cap apply before the value is narrowed to int.
      long long v = 2LL * static_cast<long long>(conf->queue_buffering_max_ms);
      conf->sticky_partitioning_linger_ms = static_cast<int>(v > 900000 ? 900000 : v);
    }
  }

  /* 8. Metadata age follows the refresh interval. */
  if (!ravlin_conf_is_modified(conf, "metadata.max.age.ms") &&
      conf->topic_metadata_refresh_interval_ms > 0)
    conf->metadata_max_age_ms = conf->topic_metadata_refresh_interval_ms * 3;

  /* 9, 10. Reconnect back-off and the sparse-connection interval. */
  if (conf->reconnect_backoff_max_ms < conf->reconnect_backoff_ms)
    return "`reconnect.backoff.max.ms` must be >= `reconnect.max.ms`";
  if (conf->enable_sparse_connections) {
    // Half the back-off, held between 11 and 1000: 100 gives 50, 10 gives 5 and so 11, and 5000
    // gives 2500 and so 1000.
    int intvl = conf->reconnect_backoff_ms / 2;
    conf->sparse_connect_intvl = intvl < 11 ? 11 : intvl > 1000 ? 1000 : intvl;
  }

  /* 11. */
  if (!ravlin_conf_is_modified(conf, "topic.metadata.refresh.fast.interval.ms"))
    conf->topic_metadata_refresh_fast_interval_ms = conf->retry_backoff_ms;

  /* 12. Azure's load balancers drop idle connections after four minutes. */
  if (!ravlin_conf_is_modified(conf, "connections.max.idle.ms") && conf->metadata_broker_list &&
      _kes_strcasestr(conf->metadata_broker_list, "azure"))
    conf->connections_max_idle_ms = 230000;

  /* 13. */
  if (!ravlin_conf_is_modified(conf, "allow.auto.create.topics"))
    conf->allow_auto_create_topics = cltype == RAVLIN_PRODUCER;

  /* 14. The default topic configuration. */
  if (conf->topic_conf) {
    ravlin_topic_conf_t *tconf = conf->topic_conf;
    // A message timeout of 0 is exempt from the comparison; otherwise any linger time would count
    // as too long.
    if (cltype == RAVLIN_PRODUCER && tconf->message_timeout_ms != 0 &&
        conf->queue_buffering_max_ms >= static_cast<double>(tconf->message_timeout_ms)) {
      if (ravlin_conf_is_modified(conf, "linger.ms"))
        return "`message.timeout.ms` must be greater than `linger.ms`";
      // Puts the linger just under the timeout, so 5 gives 4.9. It must happen before step 15,
      // which derives buffering_max_us from this value.
      conf->queue_buffering_max_ms = static_cast<double>(tconf->message_timeout_ms) - 0.1;
    }
    // Comes after the producer rules because it reads enable_idempotence and the transaction
    // settings, which must be final by now.
    const char *errstr = ravlin_topic_conf_finalize(cltype, conf, tconf);
    if (errstr) return errstr;
  }

  /* 15. */
  conf->buffering_max_us = static_cast<int64_t>(conf->queue_buffering_max_ms * 1000);
  return nullptr;
}

// Applies the producer's rules to one topic configuration. conf is read-only here, so a conflict
// is settled by changing tconf or by returning a message, with null for success. Consumers have
// nothing to check.
const char *ravlin_topic_conf_finalize(ravlin_type_t cltype, const ravlin_conf_t *conf,
                                       ravlin_topic_conf_t *tconf) {
  if (cltype != RAVLIN_PRODUCER) return nullptr;
  if (conf->enable_idempotence) {
    // Idempotence needs acknowledgement from all in-sync replicas, written as -1. An unset value
    // is moved there and any other explicit one is refused.
    if (!ravlin_topic_conf_is_modified(tconf, "acks"))
      tconf->request_required_acks = -1;
    else if (tconf->request_required_acks != -1)
      return "`acks` must be set to `all` when `enable.idempotence` is true";
    if (!ravlin_topic_conf_is_modified(tconf, "queuing.strategy"))
      tconf->queuing_strategy = 0;
    else if (tconf->queuing_strategy != 0)
      return "`queuing.strategy` must be set to `fifo` when `enable.idempotence` is true";
    if (conf->transactional_id) {
      // An unset timeout takes the transaction's own, so a message does not outlive its
      // transaction. An explicit one may be shorter or equal.
      if (!ravlin_topic_conf_is_modified(tconf, "message.timeout.ms"))
        tconf->message_timeout_ms = conf->transaction_timeout_ms;
      else if (tconf->message_timeout_ms > conf->transaction_timeout_ms)
        return "`message.timeout.ms` must be set <= `transaction.timeout.ms`";
    }
  }
  // The timeout may just have changed, so the linger is compared again. An explicit linger of 1500
  // passes against a message timeout of 300000 in ravlin_conf_finalize, but fails here once a
  // transaction timeout of 1000 has replaced it.
  if (tconf->message_timeout_ms != 0 &&
      conf->queue_buffering_max_ms >= static_cast<double>(tconf->message_timeout_ms) &&
      ravlin_conf_is_modified(conf, "linger.ms"))
    return "`message.timeout.ms` must be greater than `linger.ms`";
  return nullptr;
}

/* Warnings */

#define CONFWARN(...) \
  ravlin_log0(&conf->log, rk, nullptr, RAVLIN_LOG_WARNING, 0, "CONFWARN", __VA_ARGS__)

// scope decides how pconf is cast, so the two must agree: RVL_GLOBAL goes with a ravlin_conf_t,
// anything else with a ravlin_topic_conf_t. conf is used for its log settings.
int ravlin_anyconf_warn_deprecated(ravlin_t *rk, ravlin_type_t cltype, const ravlin_conf_t *conf,
                                   int scope, const void *pconf) {
  int cnt = 0;
  // The table ends with an entry whose name is empty.
  for (const ravlin_conf_prop_t *prop = ravlin_properties; prop->name[0]; prop++) {
    if (!(prop->scope & scope) || prop->type == RAVLIN_C_ALIAS || prop->type == RAVLIN_C_INVALID)
      continue;
    bool set = scope & RVL_GLOBAL ? ravlin_conf_is_modified(static_cast<const ravlin_conf_t *>(pconf), prop->name)
                                  : ravlin_topic_conf_is_modified(static_cast<const ravlin_topic_conf_t *>(pconf), prop->name);
    if (!set) continue;
    int cp = prop->scope & (RVL_PRODUCER | RVL_CONSUMER);
    bool depexp = prop->scope & (RVL_DEPRECATED | RVL_EXPERIMENTAL);
    // A property marked for both client types, or for neither, matches no single bit and so is
    // never reported as the wrong type.
    bool wrongtype = (cltype == RAVLIN_PRODUCER && cp == RVL_CONSUMER) ||
                     (cltype == RAVLIN_CONSUMER && cp == RVL_PRODUCER);
    if (depexp) {
      bool dep = prop->scope & RVL_DEPRECATED, exp = prop->scope & RVL_EXPERIMENTAL;
      CONFWARN("Configuration property %s is %s%s%s: %s", prop->name, dep ? "deprecated" : "",
               dep && exp ? " and " : "", exp ? "experimental" : "", prop->desc);
    }
    if (wrongtype)
      CONFWARN("Configuration property %s is a %s property and will be ignored by this %s instance",
               prop->name, cp == RVL_PRODUCER ? "producer" : "consumer",
               cltype == RAVLIN_PRODUCER ? "producer" : "consumer");
    // Counts properties, not log lines: a deprecated property of the wrong type logs twice but
    // adds one.
    if (depexp || wrongtype) cnt++;
  }
  return cnt;
}

// Expects a configuration that ravlin_conf_finalize has been through, as it relies on the
// sanitising flags and derived values. The result counts only the properties reported by the two
// scans; the warnings further down do not add to it.
int ravlin_conf_warn0(ravlin_t *rk, ravlin_type_t cltype, const ravlin_conf_t *conf,
                      int broker_cnt) {
  int cnt = ravlin_anyconf_warn_deprecated(rk, cltype, conf, RVL_GLOBAL, conf);
  if (conf->topic_conf)
    cnt += ravlin_anyconf_warn_deprecated(rk, cltype, conf, RVL_TOPIC, conf->topic_conf);

  if (conf->topic_conf_replaced)
    CONFWARN("Topic configuration properties set in the global configuration were overwritten by "
             "explicitly setting a default_topic_conf: recommend not using set_default_topic_conf");
  if (conf->retry_backoff_ms > conf->retry_backoff_max_ms)
    CONFWARN("Configuration `retry.backoff.ms` with value %d is greater than configuration "
             "`retry.backoff.max.ms` with value %d. A static backoff with value "
             "`retry.backoff.max.ms` will be applied.",
             conf->retry_backoff_ms, conf->retry_backoff_max_ms);
  // Limited to an explicit value because finalisation copies retry_backoff_ms into an unset one,
  // which would repeat the warning above.
  if (ravlin_conf_is_modified(conf, "topic.metadata.refresh.fast.interval.ms") &&
      conf->topic_metadata_refresh_fast_interval_ms > conf->retry_backoff_max_ms)
    CONFWARN("Configuration `topic.metadata.refresh.fast.interval.ms` with value %d is greater "
             "than configuration `retry.backoff.max.ms` with value %d. A static backoff with "
             "value `retry.backoff.max.ms` will be applied.",
             conf->topic_metadata_refresh_fast_interval_ms, conf->retry_backoff_max_ms);
  // With a socket timeout of 60000, a wait of 59000 is accepted and 59001 warns. The sum is
  // widened so that a large wait cannot overflow.
  if (cltype == RAVLIN_CONSUMER &&
      static_cast<long long>(conf->fetch_wait_max_ms) + 1000 > conf->socket_timeout_ms)
    CONFWARN("Configuration property `fetch.wait.max.ms` (%d) should be set lower than "
             "`socket.timeout.ms` (%d) by at least 1000ms to avoid blocking and timing out "
             "sub-sequent requests",
             conf->fetch_wait_max_ms, conf->socket_timeout_ms);
  if (ravlin_conf_is_modified(conf, "sasl.mechanisms") && conf->security_protocol != 2 &&
      conf->security_protocol != 3)
    CONFWARN("Configuration property `sasl.mechanism` set to `%s` but `security.protocol` is not "
             "configured for SASL: recommend setting `security.protocol` to SASL_SSL or "
             "SASL_PLAINTEXT",
             conf->sasl_mechanisms);
  // The null test comes first to protect the string comparisons, and a missing mechanism therefore
  // warns too. The comparisons are case-sensitive.
  if (ravlin_conf_is_modified(conf, "sasl.username") &&
      !(conf->sasl_mechanisms && (!strncmp(conf->sasl_mechanisms, "SCRAM", 5) ||
                                  !strcmp(conf->sasl_mechanisms, "PLAIN"))))
    CONFWARN("Configuration property `sasl.username` only applies when `sasl.mechanism` is set to "
             "PLAIN or SCRAM-SHA-..");
  if (ravlin_conf_is_modified(conf, "client.software.name") && conf->sw_name_sanitized)
    CONFWARN("Configuration property `client.software.name` may only contain 'a-zA-Z0-9.-', other "
             "characters will be replaced with '-'");
  if (ravlin_conf_is_modified(conf, "client.software.version") && conf->sw_version_sanitized)
    CONFWARN("Configuration property `client.software.verison` may only contain 'a-zA-Z0-9.-', "
             "other characters will be replaced with '-'");
  // Logged as a notice, not a warning, and it does not stop the client from being used.
  if (broker_cnt == 0)
    ravlin_log0(&conf->log, rk, nullptr, RAVLIN_LOG_NOTICE, 0, "CONFWARN",
                "No `bootstrap.servers` configured: client will not be able to connect to Kafka "
                "cluster");
  return cnt;
}
