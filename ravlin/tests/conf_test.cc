// Configuration objects driven by the property table: the table itself,
// defaults, setting and parsing by type with the exact refusal texts,
// aliases and scopes, dumps, copies, desensitising and the documentation
// printer.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlin_handle.h"
#include "core/ravlin_conf.h"

namespace {

std::string Get(const ravlin_conf_t *conf, const char *name) {
  char buf[512];
  size_t size = sizeof(buf);
  if (ravlin_conf_get(conf, name, buf, &size) != RAVLIN_CONF_OK) return "<unknown>";
  return buf;
}

std::string TGet(const ravlin_topic_conf_t *tconf, const char *name) {
  char buf[512];
  size_t size = sizeof(buf);
  if (ravlin_topic_conf_get(tconf, name, buf, &size) != RAVLIN_CONF_OK) return "<unknown>";
  return buf;
}

struct Conf {
  Conf() : c(ravlin_conf_new()) {}
  ~Conf() { ravlin_conf_destroy(c); }
  ravlin_conf_res_t Set(const char *name, const char *value) {
    err[0] = '\0';
    return ravlin_conf_set(c, name, value, err, sizeof(err));
  }
  ravlin_conf_t *c;
  char err[512];
};

TEST(ConfTable, CountsAndOrder) {
  int total = 0, global = 0, topic = 0, aliases = 0, internal = 0, invalid = 0, sensitive = 0,
      hidden = 0, deprecated = 0, experimental = 0;
  bool seen_topic = false;
  for (const ravlin_conf_prop_t *p = ravlin_properties; p->name[0]; p++) {
    total++;
    if (p->scope & RVL_GLOBAL) {
      EXPECT_FALSE(seen_topic) << p->name << ": global entries come first";
      EXPECT_FALSE(p->scope & RVL_TOPIC);
      global++;
    } else {
      EXPECT_TRUE(p->scope & RVL_TOPIC) << p->name;
      seen_topic = true;
      topic++;
    }
    aliases += p->type == RAVLIN_C_ALIAS;
    internal += p->type == RAVLIN_C_INTERNAL;
    invalid += p->type == RAVLIN_C_INVALID;
    sensitive += !!(p->scope & RVL_SENSITIVE);
    hidden += !!(p->scope & RVL_HIDDEN);
    deprecated += !!(p->scope & RVL_DEPRECATED);
    experimental += !!(p->scope & RVL_EXPERIMENTAL);
    if (p->type == RAVLIN_C_ALIAS) {
      EXPECT_NE(ravlin_conf_prop_find(p->scope & (RVL_GLOBAL | RVL_TOPIC), p->sdef), nullptr)
          << p->name;
    } else if (p->type != RAVLIN_C_INVALID) {
      EXPECT_GE(p->offset, 0) << p->name;
    }
  }
  EXPECT_EQ(total, 186);
  EXPECT_EQ(global, 164);
  EXPECT_EQ(topic, 22);
  EXPECT_EQ(aliases, 11);
  EXPECT_EQ(internal, 4);
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(sensitive, 10);
  EXPECT_EQ(hidden, 8);
  EXPECT_EQ(deprecated, 13);
  EXPECT_EQ(experimental, 3);
  EXPECT_STREQ(ravlin_properties[0].name, "builtin.features");
  EXPECT_STREQ(ravlin_properties[163].name, "enable.metrics.push");
  EXPECT_STREQ(ravlin_properties[164].name, "request.required.acks");
  EXPECT_STREQ(ravlin_properties[185].name, "consume.callback.max.messages");
}

TEST(ConfTable, Defaults) {
  Conf conf;
  std::map<std::string, std::string> expect = {
      {"builtin.features",
       "gzip,snappy,ssl,sasl,regex,lz4,sasl_plain,sasl_scram,plugins,zstd,sasl_oauthbearer,http,"
       "oidc"},
      {"client.id", "ravlin"},
      {"client.software.name", "libravlin"},
      {"client.software.version", "<unknown>"},
      {"metadata.broker.list", "<unknown>"},
      {"message.max.bytes", "1000000"},
      {"message.copy.max.bytes", "65535"},
      {"receive.message.max.bytes", "100000000"},
      {"max.in.flight", "1000000"},
      {"topic.metadata.refresh.sparse", "true"},
      {"debug", ""},
      {"broker.address.family", "any"},
      {"log_level", "6"},
      {"log.thread.name", "true"},
      {"broker.version.fallback", "0.10.0"},
      {"security.protocol", "plaintext"},
      {"ssl.ca.certificate.stores", "Root"},
      {"ssl.engine.id", "dynamic"},
      {"ssl.endpoint.identification.algorithm", "https"},
      {"sasl.mechanisms", "GSSAPI"},
      {"sasl.mechanism", "GSSAPI"},
      {"sasl.kerberos.kinit.cmd",
       "kinit -R -t \"%{sasl.kerberos.keytab}\" -k %{sasl.kerberos.principal} || kinit -t "
       "\"%{sasl.kerberos.keytab}\" -k %{sasl.kerberos.principal}"},
      {"partition.assignment.strategy", "range,roundrobin"},
      {"session.timeout.ms", "45000"},
      {"group.protocol.type", "consumer"},
      {"group.protocol", "classic"},
      {"auto.commit.interval.ms", "5000"},
      {"queued.max.messages.kbytes", "65536"},
      {"fetch.max.bytes", "52428800"},
      {"max.partition.fetch.bytes", "1048576"},
      {"offset.store.method", "broker"},
      {"isolation.level", "read_committed"},
      {"client.rack", ""},
      {"queue.buffering.max.ms", "5"},
      {"linger.ms", "5"},
      {"retries", "2147483647"},
      {"compression.type", "none"},
      {"client.dns.lookup", "use_all_dns_ips"},
      {"error_cb", "<unknown>"},
      {"ssl_key", "<unknown>"},
      {"sasl.jaas.config", "<unknown>"},
  };
  for (const auto &[name, value] : expect) EXPECT_EQ(Get(conf.c, name.c_str()), value) << name;
  EXPECT_NE(Get(conf.c, "log_cb"), "<unknown>");
  EXPECT_NE(Get(conf.c, "socket_cb"), "<unknown>");

  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  std::map<std::string, std::string> texpect = {
      {"acks", "-1"},
      {"request.timeout.ms", "30000"},
      {"delivery.timeout.ms", "300000"},
      {"queuing.strategy", "fifo"},
      {"partitioner", "consistent_random"},
      {"compression.codec", "inherit"},
      {"compression.level", "-1"},
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "60000"},
      {"auto.offset.reset", "largest"},
      {"offset.store.path", "."},
      {"offset.store.sync.interval.ms", "-1"},
      {"consume.callback.max.messages", "0"},
  };
  for (const auto &[name, value] : texpect) EXPECT_EQ(TGet(tconf, name.c_str()), value) << name;
  ravlin_topic_conf_destroy(tconf);
}

TEST(ConfSet, RefusalsAndTheirTexts) {
  struct Case {
    const char *name, *value;
    ravlin_conf_res_t res;
    const char *err;
  } cases[] = {
      {"no.such.property", "1", RAVLIN_CONF_UNKNOWN, "No such configuration property: \"no.such.property\""},
      {"message.max.bytes", "", RAVLIN_CONF_INVALID,
       "Integer configuration property \"message.max.bytes\" cannot be set to empty value"},
      {"message.max.bytes", "abc", RAVLIN_CONF_INVALID,
       "Invalid value for configuration property \"message.max.bytes\""},
      {"message.max.bytes", "999", RAVLIN_CONF_INVALID,
       "Configuration property \"message.max.bytes\" value 999 is outside allowed range "
       "1000..1000000000\n"},
      {"message.max.bytes", "99999999999999", RAVLIN_CONF_INVALID,
       "Configuration property \"message.max.bytes\" value 99999999999999 is outside allowed range "
       "1000..1000000000\n"},
      {"linger.ms", "", RAVLIN_CONF_INVALID,
       "Float configuration property \"queue.buffering.max.ms\" cannot be set to empty value"},
      {"linger.ms", "x", RAVLIN_CONF_INVALID,
       "Invalid value for configuration property \"queue.buffering.max.ms\""},
      {"linger.ms", "900001", RAVLIN_CONF_INVALID,
       "Configuration property \"queue.buffering.max.ms\" value 900001 is outside allowed range "
       "0..900000\n"},
      {"api.version.request", "", RAVLIN_CONF_INVALID,
       "Bool configuration property \"api.version.request\" cannot be set to empty value"},
      {"api.version.request", "yes", RAVLIN_CONF_INVALID,
       "Expected bool value for \"api.version.request\": true or false"},
      {"security.protocol", "", RAVLIN_CONF_INVALID,
       "Configuration property \"security.protocol\" cannot be set to empty value"},
      {"security.protocol", "tls", RAVLIN_CONF_INVALID,
       "Invalid value \"tls\" for configuration property \"security.protocol\""},
      {"debug", "broker, bogus", RAVLIN_CONF_INVALID,
       "Invalid value \"bogus\" for configuration property \"debug\""},
      {"builtin.features", "gzip,sasl_gssapi", RAVLIN_CONF_INVALID,
       "Unsupported value \"sasl_gssapi\" for configuration property \"builtin.features\": "
       "cyrus-sasl/libsasl2 not available at build time"},
      {"error_cb", "x", RAVLIN_CONF_INVALID,
       "Property \"error_cb\" must be set through dedicated .._set_..() function"},
      {"ssl_key", "x", RAVLIN_CONF_INVALID, "Internal property \"ssl_key\" not settable"},
      {"ut_handle_ProduceResponse", "x", RAVLIN_CONF_INVALID,
       "Property \"ut_handle_ProduceResponse\" must be set through dedicated .._set_..() function"},
      {"ssl.ca.certificate.stores", "Root", RAVLIN_CONF_INVALID,
       "Configuration property \"ssl.ca.certificate.stores\" not supported in this build: "
       "configuration only valid on Windows"},
      {"sasl.mechanisms", "PLAIN,SCRAM", RAVLIN_CONF_INVALID,
       "Invalid value for configuration property \"sasl.mechanisms\": PLAIN,SCRAM"},
      {"broker.version.fallback", "0.7.1", RAVLIN_CONF_INVALID,
       "Invalid value for configuration property \"broker.version.fallback\": 0.7.1"},
      {"topic.blacklist", "(", RAVLIN_CONF_INVALID, nullptr},
      {"partitioner", "Murmur2", RAVLIN_CONF_INVALID,
       "Invalid value for configuration property \"partitioner\": Murmur2"},
  };
  for (const auto &c : cases) {
    Conf conf;
    std::string before = Get(conf.c, c.name);
    EXPECT_EQ(conf.Set(c.name, c.value), c.res) << c.name << "=" << c.value;
    if (c.err) {
      EXPECT_STREQ(conf.err, c.err) << c.name << "=" << c.value;
    }
    if (c.res == RAVLIN_CONF_INVALID && strcmp(c.name, "debug") && strcmp(c.name, "topic.blacklist") &&
        before != "<unknown>") {
      EXPECT_EQ(Get(conf.c, c.name), before) << c.name;
    }
  }
  Conf conf;
  EXPECT_EQ(conf.Set("ssl.truststore.location", "x"), RAVLIN_CONF_INVALID);
  EXPECT_EQ(std::string(conf.err).rfind("Java TrustStores are not supported, use `ssl.ca.location` "
                                        "and a certificate file instead.", 0),
            0u);
  EXPECT_EQ(conf.Set("sasl.jaas.config", "x"), RAVLIN_CONF_INVALID);
  EXPECT_EQ(std::string(conf.err).rfind("Java JAAS configuration is not supported", 0), 0u);
  EXPECT_EQ(ravlin_conf_set(conf.c, "no.such", "1", nullptr, 0), RAVLIN_CONF_UNKNOWN);
}

TEST(ConfSet, IntegerTexts) {
  struct Case {
    const char *value;
    ravlin_conf_res_t res;
    const char *readback;
  } cases[] = {
      {"  42", RAVLIN_CONF_OK, "42"},    {"42abc", RAVLIN_CONF_OK, "42"},
      {"0x10", RAVLIN_CONF_OK, "16"},    {"010", RAVLIN_CONF_OK, "8"},
      {"abc", RAVLIN_CONF_INVALID, "1"}, {"1000001", RAVLIN_CONF_INVALID, "1"},
  };
  for (const auto &c : cases) {
    Conf conf;
    EXPECT_EQ(conf.Set("socket.max.fails", c.value), c.res) << c.value;
    EXPECT_EQ(Get(conf.c, "socket.max.fails"), c.readback) << c.value;
  }
}

TEST(ConfSet, AliasesAndScopes) {
  Conf conf;
  ASSERT_EQ(conf.Set("bootstrap.servers", "a:9092"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "metadata.broker.list"), "a:9092");
  ASSERT_EQ(conf.Set("metadata.broker.list", "b:9092"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "bootstrap.servers"), "b:9092");
  EXPECT_TRUE(ravlin_conf_is_modified(conf.c, "bootstrap.servers"));
  EXPECT_FALSE(ravlin_conf_is_modified(conf.c, "client.id"));

  /* Properties in both scopes are separate, with separate ranges. */
  EXPECT_EQ(conf.Set("auto.commit.interval.ms", "0"), RAVLIN_CONF_OK);
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  char err[256];
  EXPECT_EQ(ravlin_topic_conf_set(tconf, "auto.commit.interval.ms", "0", err, sizeof(err)),
            RAVLIN_CONF_INVALID);
  EXPECT_STREQ(err, "Configuration property \"auto.commit.interval.ms\" value 0 is outside allowed "
                    "range 10..86400000\n");
  EXPECT_EQ(TGet(tconf, "auto.commit.interval.ms"), "60000");
  EXPECT_EQ(ravlin_topic_conf_set(tconf, "compression.type", "inherit", err, sizeof(err)),
            RAVLIN_CONF_OK);
  EXPECT_EQ(conf.Set("compression.type", "inherit"), RAVLIN_CONF_INVALID);
  ravlin_topic_conf_destroy(tconf);
}

TEST(ConfSet, TopicFallbackCreatesTheDefaultTopicConf) {
  Conf conf;
  EXPECT_EQ(ravlin_conf_get_default_topic_conf(conf.c), nullptr);
  ASSERT_EQ(conf.Set("acks", "ALL"), RAVLIN_CONF_OK);
  ravlin_topic_conf_t *tconf = ravlin_conf_get_default_topic_conf(conf.c);
  ASSERT_NE(tconf, nullptr);
  EXPECT_EQ(tconf->request_required_acks, -1);
  EXPECT_EQ(Get(conf.c, "acks"), "-1");
  ASSERT_EQ(conf.Set("topic.acks", "1"), RAVLIN_CONF_OK);
  EXPECT_EQ(tconf->request_required_acks, 1);

  Conf other;
  EXPECT_EQ(other.Set("no.such", "1"), RAVLIN_CONF_UNKNOWN);
  EXPECT_NE(ravlin_conf_get_default_topic_conf(other.c), nullptr);
}

TEST(ConfSet, FlagsAddAndRemove) {
  Conf conf;
  ASSERT_EQ(conf.Set("debug", "broker,topic"), RAVLIN_CONF_OK);
  ASSERT_EQ(conf.Set("debug", "msg"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "debug"), "broker,topic,msg");
  ASSERT_EQ(conf.Set("debug", " -topic , "), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "debug"), "broker,msg");
  EXPECT_EQ(conf.c->log.debug, RAVLIN_DBG_BROKER | RAVLIN_DBG_MSG);
  ASSERT_EQ(conf.Set("debug", "all"), RAVLIN_CONF_OK);
  EXPECT_EQ(conf.c->log.debug, RAVLIN_DBG_ALL);
  /* Checking for required facilities changes nothing visible. */
  ASSERT_EQ(conf.Set("builtin.features", "gzip, SSL"), RAVLIN_CONF_OK);
  EXPECT_EQ(conf.c->builtin_features, 0xffff);
}

TEST(ConfSet, StringsBoolsAndFloats) {
  Conf conf;
  ASSERT_EQ(conf.Set("client.id", "mine"), RAVLIN_CONF_OK);
  ASSERT_EQ(conf.Set("client.id", ""), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "client.id"), "ravlin");
  ASSERT_EQ(conf.Set("group.id", "g"), RAVLIN_CONF_OK);
  ASSERT_EQ(conf.Set("group.id", nullptr), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "group.id"), "<unknown>");
  ASSERT_EQ(conf.Set("transactional.id", "   tx"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "transactional.id"), "tx");
  for (const char *t : {"true", "T", "1"}) {
    ASSERT_EQ(conf.Set("socket.nagle.disable", t), RAVLIN_CONF_OK);
    EXPECT_EQ(conf.c->socket_nagle_disable, 1) << t;
  }
  for (const char *f : {"FALSE", "f", "0"}) {
    ASSERT_EQ(conf.Set("socket.nagle.disable", f), RAVLIN_CONF_OK);
    EXPECT_EQ(conf.c->socket_nagle_disable, 0) << f;
  }
  ASSERT_EQ(conf.Set("linger.ms", "0.5"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "queue.buffering.max.ms"), "0.5");
  ASSERT_EQ(conf.Set("group.protocol.type", "custom"), RAVLIN_CONF_OK);
  EXPECT_STREQ(conf.c->group_protocol_type->str, "custom");
  size_t wire_size;
  const auto *wire =
      static_cast<const unsigned char *>(ravlin_proto_str_serialized(conf.c->group_protocol_type, &wire_size));
  EXPECT_EQ(wire_size, 8u);
  EXPECT_EQ(wire[0], 0);
  EXPECT_EQ(wire[1], 6);
  ASSERT_EQ(conf.Set("topic.blacklist", "^_.*,internal"), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(conf.c, "topic.blacklist"), "^_.*,internal");
  EXPECT_EQ(conf.Set("topic.blacklist", "("), RAVLIN_CONF_INVALID);
  EXPECT_EQ(conf.c->topic_blacklist, nullptr); /* a failed pattern leaves the list empty */
}

TEST(ConfGet, SizesAndTruncation) {
  Conf conf;
  size_t size = 0;
  EXPECT_EQ(ravlin_conf_get(conf.c, "client.id", nullptr, &size), RAVLIN_CONF_OK);
  EXPECT_EQ(size, 7u);
  char small[4];
  size = sizeof(small);
  EXPECT_EQ(ravlin_conf_get(conf.c, "client.id", small, &size), RAVLIN_CONF_OK);
  EXPECT_STREQ(small, "rav");
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(ravlin_conf_get(conf.c, "no.such", small, &size), RAVLIN_CONF_UNKNOWN);
}

std::map<std::string, std::string> Dump(ravlin_conf_t *conf) {
  size_t cnt;
  const char **arr = ravlin_conf_dump(conf, &cnt);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < cnt; i += 2) out[arr[i]] = arr[i + 1];
  EXPECT_EQ(cnt % 2, 0u);
  ravlin_conf_dump_free(arr, cnt);
  return out;
}

TEST(ConfDump, FreshConfigListsWhatHasAValue) {
  Conf conf;
  auto dump = Dump(conf.c);
  size_t expect = 0;
  for (const ravlin_conf_prop_t *p = ravlin_properties; p->name[0]; p++) {
    if (!(p->scope & RVL_GLOBAL)) continue;
    bool listed = dump.count(p->name);
    switch (p->type) {
      case RAVLIN_C_INT: case RAVLIN_C_DBL: case RAVLIN_C_S2I: case RAVLIN_C_S2F: case RAVLIN_C_BOOL:
        EXPECT_TRUE(listed) << p->name;
        break;
      case RAVLIN_C_STR: case RAVLIN_C_KSTR:
        EXPECT_EQ(listed, p->sdef != nullptr) << p->name;
        break;
      case RAVLIN_C_PTR:
        EXPECT_EQ(listed, p->pdef != nullptr) << p->name;
        break;
      default:
        EXPECT_FALSE(listed) << p->name;
    }
    expect += listed;
  }
  EXPECT_EQ(dump.size(), expect);
  EXPECT_EQ(dump["debug"], "");
  EXPECT_EQ(dump["client.rack"], "");
  conf.Set("sasl.password", "secret");
  EXPECT_EQ(Dump(conf.c)["sasl.password"], "secret"); /* by design: never log a dump */
}

TEST(ConfCopy, DupKeepsSetValuesAndFilters) {
  Conf conf;
  conf.Set("ssl.key.location", "/k.pem");
  conf.Set("ssl.endpoint.identification.algorithm", "none");
  conf.Set("client.id", "copied");
  conf.Set("linger.ms", "2.5");
  conf.Set("acks", "0");
  conf.Set("topic.blacklist", "^x");
  int opaque;
  ravlin_conf_set_opaque(conf.c, &opaque);

  ravlin_conf_t *dup = ravlin_conf_dup(conf.c);
  EXPECT_EQ(Get(dup, "ssl.key.location"), "/k.pem");
  EXPECT_EQ(Get(dup, "client.id"), "copied");
  EXPECT_EQ(Get(dup, "linger.ms"), "2.5");
  EXPECT_EQ(Get(dup, "topic.blacklist"), "^x");
  EXPECT_EQ(dup->opaque, &opaque);
  EXPECT_TRUE(ravlin_conf_is_modified(dup, "client.id"));
  ASSERT_NE(dup->topic_conf, nullptr);
  EXPECT_NE(dup->topic_conf, conf.c->topic_conf); /* deep copy */
  EXPECT_EQ(dup->topic_conf->request_required_acks, 0);
  ravlin_conf_destroy(dup);

  const char *filter[] = {"ssl."};
  ravlin_conf_t *filtered = ravlin_conf_dup_filter(conf.c, 1, filter);
  EXPECT_EQ(Get(filtered, "ssl.key.location"), "<unknown>");
  EXPECT_EQ(Get(filtered, "ssl.endpoint.identification.algorithm"), "https");
  EXPECT_EQ(Get(filtered, "client.id"), "copied");
  ravlin_conf_destroy(filtered);
}

/* A handle starts from a plain copy of the application's configuration and
 * may set its own strings (a mock cluster's bootstrap servers) before its
 * creation fails; the application's object keeps its values and is destroyed
 * once, as the creation's failure leaves it the application's. */
TEST(ConfCopy, AHandlesRecordOwnsItsStrings) {
  Conf conf;
  ASSERT_EQ(conf.Set("bootstrap.servers", "app:9092"), RAVLIN_CONF_OK);
  ASSERT_EQ(conf.Set("client.rack", "r1"), RAVLIN_CONF_OK);
  ASSERT_EQ(conf.Set("sasl.password", "secret"), RAVLIN_CONF_OK);
  ravlin_conf_t handle = *conf.c;
  ravlin_conf_own_strings(&handle);
  char errstr[256];
  ASSERT_EQ(ravlin_conf_set(&handle, "bootstrap.servers", "mock:1", errstr, sizeof errstr), RAVLIN_CONF_OK);
  ASSERT_EQ(ravlin_conf_set(&handle, "client.rack", "r2", errstr, sizeof errstr), RAVLIN_CONF_OK);
  EXPECT_EQ(Get(&handle, "bootstrap.servers"), "mock:1");
  EXPECT_EQ(Get(conf.c, "bootstrap.servers"), "app:9092");
  EXPECT_EQ(Get(conf.c, "client.rack"), "r1");
  ravlin_conf_free_strings(&handle); /* the failed creation gives back all but its strings */
  EXPECT_EQ(handle.metadata_broker_list, nullptr);
  EXPECT_EQ(Get(conf.c, "sasl.password"), "secret");
}

TEST(ConfDefaultTopicConf, ReplacingASetOneIsRecorded) {
  Conf conf;
  ravlin_conf_set_default_topic_conf(conf.c, ravlin_topic_conf_new());
  ravlin_conf_set_default_topic_conf(conf.c, ravlin_topic_conf_new());
  EXPECT_FALSE(conf.c->topic_conf_replaced);
  conf.Set("acks", "1");
  ravlin_conf_set_default_topic_conf(conf.c, ravlin_topic_conf_new());
  EXPECT_TRUE(conf.c->topic_conf_replaced);
  EXPECT_EQ(Get(conf.c, "acks"), "-1");
}

TEST(ConfDesensitize, OverwritesInPlace) {
  Conf conf;
  conf.Set("sasl.password", "a-long-secret-value");
  conf.Set("sasl.username", "short");
  conf.Set("ssl.key.pem", "-----BEGIN PRIVATE KEY-----");
  char *pw = conf.c->sasl_password;
  ravlin_conf_desensitize(conf.c);
  EXPECT_EQ(conf.c->sasl_password, pw);
  EXPECT_EQ(std::string(pw, 19), std::string("(REDACTED)") + std::string(9, '\0'));
  EXPECT_EQ(conf.c->sasl_username[0], '\0');
  EXPECT_STREQ(conf.c->ssl_key_pem, "(REDACTED)");
  EXPECT_EQ(Get(conf.c, "client.id"), "ravlin");
}

TEST(ConfIsModified, UnknownNameIsAnInternalError) {
  Conf conf;
  EXPECT_DEATH(ravlin_conf_is_modified(conf.c, "no.such"),
               "INTERNAL ERROR: libravlin .*: Configuration property \"no.such\" does not exist");
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  EXPECT_DEATH(ravlin_topic_conf_is_modified(tconf, "no.such"),
               "Topic configuration property \"no.such\" does not exist");
  ravlin_topic_conf_destroy(tconf);
}

TEST(ConfSetters, DedicatedSettersStorePointers) {
  Conf conf;
  ravlin_conf_set_events(conf.c, 0x8);
  EXPECT_EQ(conf.c->enabled_events, 0x8);
  EXPECT_TRUE(ravlin_conf_is_modified(conf.c, "enabled_events"));
  ravlin_conf_enable_sasl_queue(conf.c, 1);
  EXPECT_EQ(conf.c->enable_sasl_queue, 1);
  auto log_cb = [](const ravlin_t *, int, const char *, const char *) {};
  ravlin_conf_set_log_cb(conf.c, log_cb);
  EXPECT_EQ(conf.c->log.log_cb, static_cast<ravlin_log_cb_t>(log_cb));
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  int x;
  ravlin_topic_conf_set_opaque(tconf, &x);
  EXPECT_EQ(tconf->opaque, &x);
  ravlin_topic_conf_destroy(tconf);
}

TEST(ConfSetters, InternalPointerHook) {
  Conf conf;
  int marker;
  ravlin_conf_set_ptr_internal(conf.c, "ut_handle_ProduceResponse", &marker);
  EXPECT_EQ(conf.c->ut.handle_ProduceResponse, &marker);
  EXPECT_TRUE(ravlin_conf_is_modified(conf.c, "ut_handle_ProduceResponse"));
}

std::vector<std::string> *dbg_lines = nullptr;
void CaptureDbg(const ravlin_t *, int level, const char *fac, const char *buf) {
  dbg_lines->push_back(std::to_string(level) + "|" + fac + "|" + buf);
}

TEST(ConfDumpDbg, SetPropertiesWithSecretsRedacted) {
  Conf conf;
  conf.Set("client.id", "dbg");
  conf.Set("sasl.password", "hunter2");
  std::vector<std::string> out;
  dbg_lines = &out;
  auto *rk = new ravlin_s();
  rk->conf.log.log_cb = CaptureDbg;
  rk->conf.log.log_thread_name = 0;
  ravlin_anyconf_dump_dbg(rk, RVL_GLOBAL, conf.c, "Client configuration");
  EXPECT_TRUE(out.empty()); /* the conf debug context is off */
  rk->conf.log.debug = RAVLIN_DBG_CONF;
  rk->conf.log.log_level = 7;
  ravlin_anyconf_dump_dbg(rk, RVL_GLOBAL, conf.c, "Client configuration");
  EXPECT_EQ(out, (std::vector<std::string>{"7|CONF|Client configuration:", "7|CONF|  client.id = dbg",
                                           "7|CONF|  sasl.password = [redacted]"}));
  delete rk;
  dbg_lines = nullptr;
}

TEST(ConfKvSplit, PairsAndRefusals) {
  const char *in[] = {"a=1", "bb=x=y", "c="};
  size_t cnt;
  char **kv = ravlin_conf_kv_split(in, 3, &cnt);
  ASSERT_NE(kv, nullptr);
  ASSERT_EQ(cnt, 6u);
  EXPECT_STREQ(kv[0], "a");
  EXPECT_STREQ(kv[1], "1");
  EXPECT_STREQ(kv[2], "bb");
  EXPECT_STREQ(kv[3], "x=y");
  EXPECT_STREQ(kv[5], "");
  free(kv);
  const char *bad1[] = {"novalue"};
  const char *bad2[] = {"=v"};
  EXPECT_EQ(ravlin_conf_kv_split(bad1, 1, &cnt), nullptr);
  EXPECT_EQ(ravlin_conf_kv_split(bad2, 1, &cnt), nullptr);
}

TEST(Confval, IntAndStr) {
  ravlin_confval_t cv;
  char err[128];
  ravlin_confval_init_int(&cv, "timeout", 0, 100, 7);
  EXPECT_EQ(ravlin_confval_get_int(&cv), 7);
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_STR, "0x10", err, sizeof(err)),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_confval_get_int(&cv), 16);
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_STR, "x", err, sizeof(err)),
            RAVLIN_RESP_ERR__INVALID_TYPE);
  EXPECT_STREQ(err, "Invalid value type for \"timeout\": expecting integer");
  int big = 101;
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_INT, &big, err, sizeof(err)),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(err, "Invalid value type for \"timeout\": expecting integer in range 0..100");
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_PTR, &big, err, sizeof(err)),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_INT, nullptr, err, sizeof(err)),
            RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_confval_get_int(&cv), 7);
  EXPECT_EQ(cv.is_set, 0);
  ravlin_confval_disable(&cv, "nope");
  EXPECT_EQ(ravlin_confval_set_type(&cv, RAVLIN_CONFVAL_INT, &big, err, sizeof(err)),
            RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_STREQ(err, "\"nope\" is not supported for this operation");
}

TEST(ConfShow, DocumentationLayout) {
  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  ravlin_conf_properties_show(fp);
  fclose(fp);
  std::string doc(text, len);
  free(text);
  std::string head =
      "## Global configuration properties\n\n"
      "Property                                 | C/P | Range           |       Default | "
      "Importance | Description              \n"
      "-----------------------------------------|-----|-----------------|--------------:|---------"
      "---| --------------------------\n";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  EXPECT_NE(doc.find("\nclient.id                                |  *  |                 |        "
                     "ravlin | low        | Client identifier sent to brokers. <br>*Type: string*\n"),
            std::string::npos);
  EXPECT_NE(doc.find("\nmessage.max.bytes                        |  *  | 1000 .. 1000000000 |       "
                     "1000000 | medium     | Largest protocol request. <br>*Type: integer*\n"),
            std::string::npos);
  EXPECT_NE(doc.find("\nbootstrap.servers                        |  *  |                 |        "
                     "       | high       | Alias for `metadata.broker.list`: "),
            std::string::npos);
  EXPECT_NE(doc.find("\nqueuing.strategy                         |  P  | fifo, lifo      |          "
                     "fifo | low        | **EXPERIMENTAL**: subject to change or removal. "
                     "**DEPRECATED** Producer queue order. <br>*Type: enum value*\n"),
            std::string::npos);
  EXPECT_NE(doc.find("\nerror_cb                                 |  *  |                 |       "
                     "        | low        | "),
            std::string::npos);
  EXPECT_NE(doc.find("\nbuiltin.features                         |  *  |                 | gzip,"),
            std::string::npos);
  EXPECT_NE(doc.find("\n\n\n## Topic configuration properties\n\n"), std::string::npos);
  EXPECT_EQ(doc.find("client.software.name"), std::string::npos); /* hidden */
  EXPECT_EQ(doc.find("sasl.jaas.config"), std::string::npos);     /* invalid */
  const std::string legend = "\n\n### C/P legend: C = Consumer, P = Producer, * = both\n";
  EXPECT_EQ(doc.substr(doc.size() - legend.size()), legend);
}

}  // namespace

// Naming a plug-in library that cannot be loaded fails with the loader's
// reason, not accepted and then ignored.
TEST(ConfPlugins, NamingAMissingLibraryFails) {
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[512] = "";
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", "libexample.so", errstr, sizeof errstr),
            RAVLIN_CONF_INVALID);
  std::string text = errstr;
  EXPECT_EQ(text.rfind("dlopen() failed: ", 0), 0u) << text;
  const std::string suffix = " (plugin libexample.so)";
  ASSERT_GE(text.size(), suffix.size()) << text;
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  EXPECT_EQ(ravlin_conf_set(conf, "plugin.library.paths", "", errstr, sizeof errstr), RAVLIN_CONF_OK);
  ravlin_conf_destroy(conf);
}
