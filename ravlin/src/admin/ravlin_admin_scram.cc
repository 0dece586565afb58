// SCRAM credentials of users: DescribeUserScramCredentials and
// AlterUserScramCredentials, sent to the controller. An upsertion carries the
// user's password only as far as the request builder, which sends the salted
// password (Hi over HMAC-SHA-256 or HMAC-SHA-512) instead; passwords and
// salts are wiped when their holders are freed and never logged.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "admin/ravlin_admin.h"
#include "core/ravlin_error.h"
#include "core/ravlin_event.h"
#include "core/ravlin_handle.h"
#include "kes/kes_alloc.h"
#include "kes/kesbase64.h"
#include "ssl/ravlin_ssl.h"

struct ravlin_ScramCredentialInfo_s {
  ravlin_ScramMechanism_t mechanism;
  int32_t iterations;
};

struct ravlin_UserScramCredentialsDescription_s {
  char *user;
  ravlin_error_t *error;
  size_t itemcnt;
  ravlin_ScramCredentialInfo_t *credential_infos;
};

struct ravlin_UserScramCredentialAlteration_s {
  char *user;
  int8_t alteration_type; /* 0 upsertion, 1 deletion */
  ravlin_ScramCredentialInfo_t credential_info; /* a deletion uses the mechanism only */
  unsigned char *salt;
  size_t salt_size;
  unsigned char *password;
  size_t password_size;
};

struct ravlin_AlterUserScramCredentials_result_response_s {
  char *user;
  ravlin_error_t *error;
};

namespace {

constexpr int8_t kUpsertion = 0;
constexpr int8_t kDeletion = 1;
constexpr size_t kSaltSize = 64;

unsigned char *bytes_copy(const unsigned char *src, size_t size) {
  auto *dst = static_cast<unsigned char *>(kes_malloc(size ? size : 1));
  if (size) std::memcpy(dst, src, size);
  return dst;
}

void bytes_wipe_free(unsigned char *p, size_t size) {
  if (!p) return;
  OPENSSL_cleanse(p, size);
  std::free(p);
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Values */

extern "C" ravlin_ScramMechanism_t ravlin_ScramCredentialInfo_mechanism(const ravlin_ScramCredentialInfo_t *info) {
  return info->mechanism;
}
extern "C" int32_t ravlin_ScramCredentialInfo_iterations(const ravlin_ScramCredentialInfo_t *info) {
  return info->iterations;
}

ravlin_UserScramCredentialsDescription_t *ravlin_UserScramCredentialsDescription_new(const char *user, size_t cnt) {
  auto *d = static_cast<ravlin_UserScramCredentialsDescription_t *>(
      kes_calloc(1, sizeof(ravlin_UserScramCredentialsDescription_t)));
  d->user = kes_strdup(user);
  d->itemcnt = cnt;
  d->credential_infos =
      static_cast<ravlin_ScramCredentialInfo_t *>(kes_calloc(cnt ? cnt : 1, sizeof(ravlin_ScramCredentialInfo_t)));
  return d;
}

void ravlin_UserScramCredentialsDescription_destroy(ravlin_UserScramCredentialsDescription_t *d) {
  if (!d) return;
  std::free(d->user);
  if (d->error) ravlin_error_destroy(d->error);
  std::free(d->credential_infos);
  std::free(d);
}

void ravlin_UserScramCredentialsDescription_free(void *ptr) {
  ravlin_UserScramCredentialsDescription_destroy(static_cast<ravlin_UserScramCredentialsDescription_t *>(ptr));
}

void ravlin_UserScramCredentailsDescription_set_error(ravlin_UserScramCredentialsDescription_t *d,
                                                      ravlin_resp_err_t err, const char *text) {
  if (d->error) ravlin_error_destroy(d->error);
  d->error = text ? ravlin_error_new(err, "%s", text) : ravlin_error_new(err, nullptr);
}

extern "C" const char *ravlin_UserScramCredentialsDescription_user(const ravlin_UserScramCredentialsDescription_t *d) {
  return d->user;
}
extern "C" const ravlin_error_t *ravlin_UserScramCredentialsDescription_error(
    const ravlin_UserScramCredentialsDescription_t *d) {
  return d->error;
}
extern "C" size_t ravlin_UserScramCredentialsDescription_scramcredentialinfo_count(
    const ravlin_UserScramCredentialsDescription_t *d) {
  return d->itemcnt;
}
extern "C" const ravlin_ScramCredentialInfo_t *ravlin_UserScramCredentialsDescription_scramcredentialinfo(
    const ravlin_UserScramCredentialsDescription_t *d, size_t idx) {
  return idx < d->itemcnt ? &d->credential_infos[idx] : nullptr;
}

extern "C" ravlin_UserScramCredentialAlteration_t *ravlin_UserScramCredentialUpsertion_new(
    const char *username, ravlin_ScramMechanism_t mechanism, int32_t iterations, const unsigned char *password,
    size_t password_size, const unsigned char *salt, size_t salt_size) {
  auto *a = static_cast<ravlin_UserScramCredentialAlteration_t *>(
      kes_calloc(1, sizeof(ravlin_UserScramCredentialAlteration_t)));
  a->user = username ? kes_strdup(username) : nullptr;
  a->alteration_type = kUpsertion;
  a->credential_info.mechanism = mechanism;
  a->credential_info.iterations = iterations;
  if (password && password_size) {
    a->password = bytes_copy(password, password_size);
    a->password_size = password_size;
  }
  if (salt && salt_size) {
    a->salt = bytes_copy(salt, salt_size);
    a->salt_size = salt_size;
  } else if (salt_size == 0) {
    auto *drawn = static_cast<unsigned char *>(kes_malloc(kSaltSize));
    if (RAND_priv_bytes(drawn, static_cast<int>(kSaltSize)) == 1) {
      a->salt = drawn;
      a->salt_size = kSaltSize;
    } else {
      std::free(drawn); /* no salt: the call refuses the upsertion */
    }
  }
  return a;
}

extern "C" ravlin_UserScramCredentialAlteration_t *ravlin_UserScramCredentialDeletion_new(
    const char *username, ravlin_ScramMechanism_t mechanism) {
  auto *a = static_cast<ravlin_UserScramCredentialAlteration_t *>(
      kes_calloc(1, sizeof(ravlin_UserScramCredentialAlteration_t)));
  a->user = username ? kes_strdup(username) : nullptr;
  a->alteration_type = kDeletion;
  a->credential_info.mechanism = mechanism;
  return a;
}

extern "C" void ravlin_UserScramCredentialAlteration_destroy(ravlin_UserScramCredentialAlteration_t *a) {
  if (!a) return;
  std::free(a->user);
  bytes_wipe_free(a->salt, a->salt_size);
  bytes_wipe_free(a->password, a->password_size);
  std::free(a);
}

extern "C" void ravlin_UserScramCredentialAlteration_destroy_array(ravlin_UserScramCredentialAlteration_t **arr,
                                                                   size_t cnt) {
  for (size_t i = 0; i < cnt; i++) ravlin_UserScramCredentialAlteration_destroy(arr[i]);
}

namespace {

void alteration_free(void *ptr) {
  ravlin_UserScramCredentialAlteration_destroy(static_cast<ravlin_UserScramCredentialAlteration_t *>(ptr));
}

ravlin_UserScramCredentialAlteration_t *alteration_copy(const ravlin_UserScramCredentialAlteration_t *src) {
  auto *a = static_cast<ravlin_UserScramCredentialAlteration_t *>(
      kes_calloc(1, sizeof(ravlin_UserScramCredentialAlteration_t)));
  a->user = kes_strdup(src->user);
  a->alteration_type = src->alteration_type;
  a->credential_info = src->credential_info;
  if (src->salt) {
    a->salt = bytes_copy(src->salt, src->salt_size);
    a->salt_size = src->salt_size;
  }
  if (src->password) {
    a->password = bytes_copy(src->password, src->password_size);
    a->password_size = src->password_size;
  }
  return a;
}

}  // namespace

ravlin_AlterUserScramCredentials_result_response_t *ravlin_AlterUserScramCredentials_result_response_new(
    const char *user) {
  auto *r = static_cast<ravlin_AlterUserScramCredentials_result_response_t *>(
      kes_calloc(1, sizeof(ravlin_AlterUserScramCredentials_result_response_t)));
  r->user = kes_strdup(user);
  return r;
}

void ravlin_AlterUserScramCredentials_result_response_destroy(ravlin_AlterUserScramCredentials_result_response_t *r) {
  if (!r) return;
  std::free(r->user);
  if (r->error) ravlin_error_destroy(r->error);
  std::free(r);
}

void ravlin_AlterUserScramCredentials_result_response_free(void *ptr) {
  ravlin_AlterUserScramCredentials_result_response_destroy(
      static_cast<ravlin_AlterUserScramCredentials_result_response_t *>(ptr));
}

void ravlin_AlterUserScramCredentials_result_response_set_error(ravlin_AlterUserScramCredentials_result_response_t *r,
                                                                ravlin_resp_err_t err, const char *text) {
  if (r->error) ravlin_error_destroy(r->error);
  r->error = text ? ravlin_error_new(err, "%s", text) : ravlin_error_new(err, nullptr);
}

extern "C" const char *ravlin_AlterUserScramCredentials_result_response_user(
    const ravlin_AlterUserScramCredentials_result_response_t *r) {
  return r->user;
}
extern "C" const ravlin_error_t *ravlin_AlterUserScramCredentials_result_response_error(
    const ravlin_AlterUserScramCredentials_result_response_t *r) {
  return r->error;
}

/* ------------------------------------------------------------------------ */
/* Salted password and request builders */

int ravlin_AlterUserScramCredentialsRequest_salted_password(ravlin_broker_t *rkb, const unsigned char *salt,
                                                            size_t salt_size, const unsigned char *password,
                                                            size_t password_size, ravlin_ScramMechanism_t mechanism,
                                                            int32_t iterations, unsigned char *out, size_t *out_size) {
  const EVP_MD *evp = mechanism == RAVLIN_SCRAM_MECHANISM_SHA_256   ? EVP_sha256()
                      : mechanism == RAVLIN_SCRAM_MECHANISM_SHA_512 ? EVP_sha512()
                                                                    : nullptr;
  if (!evp || iterations < 1) return -1;
  static const char empty[1] = "";
  kes_chariov_t in{password_size ? reinterpret_cast<char *>(const_cast<unsigned char *>(password)) : const_cast<char *>(empty),
                   password_size};
  kes_chariov_t s{reinterpret_cast<char *>(const_cast<unsigned char *>(salt)), salt_size};
  kes_chariov_t o{reinterpret_cast<char *>(out), 0};
  if (ravlin_ssl_hmac(rkb, evp, &in, &s, iterations, &o) == -1) {
    OPENSSL_cleanse(out, EVP_MAX_MD_SIZE);
    return -1;
  }
  *out_size = o.size;
  return 0;
}

ravlin_resp_err_t ravlin_DescribeUserScramCredentialsRequest(ravlin_broker_t *rkb, const kes_list_t *users,
                                                             ravlin_AdminOptions_t *, char *errstr, size_t errstr_size,
                                                             ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                             void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_DescribeUserScramCredentials, 0, 0, nullptr);
  if (v == -1) {
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                               "DescribeUserScramCredentials API (KIP-554) not supported by broker");
  }
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_DescribeUserScramCredentials, 1,
                                                       25 * static_cast<size_t>(kes_list_cnt(users) + 1), true);
  ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(kes_list_cnt(users)));
  for (int i = 0; i < kes_list_cnt(users); i++) {
    ravlin_buf_write_str(rkbuf, static_cast<const char *>(kes_list_elem(users, i)), -1);
    ravlin_buf_write_tags(rkbuf);
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_AlterUserScramCredentialsRequest(ravlin_broker_t *rkb, const kes_list_t *alterations,
                                                          ravlin_AdminOptions_t *, char *errstr, size_t errstr_size,
                                                          ravlin_replyq_t replyq, ravlin_resp_cb_t *resp_cb,
                                                          void *opaque) {
  int16_t v = ravlin_broker_ApiVersion_supported(rkb, RAVLINP_AlterUserScramCredentials, 0, 0, nullptr);
  if (v == -1) {
    return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__UNSUPPORTED_FEATURE, errstr, errstr_size,
                               "AlterUserScramCredentials API (KIP-554) not supported by broker");
  }
  const int cnt = kes_list_cnt(alterations);
  int deletions = 0;
  for (int i = 0; i < cnt; i++)
    if (static_cast<const ravlin_UserScramCredentialAlteration_t *>(kes_list_elem(alterations, i))->alteration_type ==
        kDeletion)
      deletions++;
  ravlin_buf_t *rkbuf = ravlin_buf_new_flexver_request(rkb, RAVLINP_AlterUserScramCredentials, 1,
                                                       100 * static_cast<size_t>(cnt + 1), true);
  ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(deletions));
  for (int i = 0; i < cnt; i++) {
    auto *a = static_cast<const ravlin_UserScramCredentialAlteration_t *>(kes_list_elem(alterations, i));
    if (a->alteration_type != kDeletion) continue;
    ravlin_buf_write_str(rkbuf, a->user, -1);
    ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(a->credential_info.mechanism));
    ravlin_buf_write_tags(rkbuf);
  }
  ravlin_buf_write_arraycnt(rkbuf, static_cast<size_t>(cnt - deletions));
  for (int i = 0; i < cnt; i++) {
    auto *a = static_cast<const ravlin_UserScramCredentialAlteration_t *>(kes_list_elem(alterations, i));
    if (a->alteration_type != kUpsertion) continue;
    unsigned char salted[EVP_MAX_MD_SIZE];
    size_t salted_size = 0;
    if (ravlin_AlterUserScramCredentialsRequest_salted_password(rkb, a->salt, a->salt_size, a->password,
                                                                a->password_size, a->credential_info.mechanism,
                                                                a->credential_info.iterations, salted,
                                                                &salted_size) == -1 ||
        salted_size == 0) {
      /* No alteration goes without its salted password. */
      ravlin_buf_destroy(rkbuf);
      char text[512];
      std::snprintf(text, sizeof text, "Failed to compute the salted password of user %s", a->user);
      return ravlin_admin_refuse(replyq, RAVLIN_RESP_ERR__FAIL, errstr, errstr_size, text);
    }
    ravlin_buf_write_str(rkbuf, a->user, -1);
    ravlin_buf_write_i8(rkbuf, static_cast<int8_t>(a->credential_info.mechanism));
    ravlin_buf_write_i32(rkbuf, a->credential_info.iterations);
    ravlin_buf_write_bytes(rkbuf, a->salt, static_cast<ssize_t>(a->salt_size));
    ravlin_buf_write_bytes(rkbuf, salted, static_cast<ssize_t>(salted_size));
    OPENSSL_cleanse(salted, sizeof salted);
    ravlin_buf_write_tags(rkbuf);
  }
  ravlin_buf_ApiVersion_set(rkbuf, v, 0);
  ravlin_broker_buf_enq_replyq(rkb, rkbuf, replyq, resp_cb, opaque);
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Response parsers */

namespace {

ravlin_resp_err_t scram_parse_failure(ravlin_op_t *rko_req, ravlin_op_t *res, ravlin_buf_t *reply, const char *opname,
                                      char *errstr, size_t errstr_size) {
  if (res) {
    ravlin_admin_t *a = ravlin_admin(rko_req);
    kes_list_destroy(&a->args);
    kes_list_move(&a->args, &ravlin_admin(res)->args);
    ravlin_op_destroy(res);
  }
  ravlin_resp_err_t err = reply->err ? reply->err : RAVLIN_RESP_ERR__BAD_MSG;
  ravlin_errstr_set(errstr, errstr_size, "%s response protocol parse failure: %s", opname, ravlin_err2str(err));
  return err;
}

}  // namespace

ravlin_resp_err_t ravlin_DescribeUserScramCredentialsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                                    ravlin_buf_t *reply, char *errstr,
                                                                    size_t errstr_size) {
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  int16_t code = 0;
  ravlin_proto_str_t msg{-1, nullptr};
  int32_t cnt = 0;
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_i16(reply, &code) ||
      !ravlin_buf_read_str(reply, &msg) || !ravlin_buf_read_arraycnt(reply, &cnt, 10000))
    return scram_parse_failure(rko_req, res, reply, "DescribeUserScramCredentials", errstr, errstr_size);
  if (code) {
    auto err = static_cast<ravlin_resp_err_t>(code);
    std::string text = msg.len > 0 ? ravlin_admin_proto_string(msg) : ravlin_err2str(err);
    ravlin_admin_result_set_err(res, err, "%s", text.c_str());
  }
  kes_list_init(&ravlin_admin(res)->result.results, cnt < 0 ? 0 : cnt, ravlin_UserScramCredentialsDescription_free);
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t user{-1, nullptr}, umsg{-1, nullptr};
    int16_t ucode = 0;
    int32_t icnt = 0;
    if (!ravlin_buf_read_str(reply, &user) || !ravlin_buf_read_i16(reply, &ucode) ||
        !ravlin_buf_read_str(reply, &umsg) || !ravlin_buf_read_arraycnt(reply, &icnt, 10000))
      return scram_parse_failure(rko_req, res, reply, "DescribeUserScramCredentials", errstr, errstr_size);
    ravlin_UserScramCredentialsDescription_t *d =
        ravlin_UserScramCredentialsDescription_new(ravlin_admin_proto_string(user).c_str(), icnt < 0 ? 0 : static_cast<size_t>(icnt));
    kes_list_add(&ravlin_admin(res)->result.results, d);
    auto uerr = static_cast<ravlin_resp_err_t>(ucode);
    std::string utext = umsg.len >= 0 ? ravlin_admin_proto_string(umsg) : (uerr ? ravlin_err2str(uerr) : "");
    ravlin_UserScramCredentailsDescription_set_error(d, uerr, utext.empty() && !uerr ? nullptr : utext.c_str());
    for (int32_t j = 0; j < icnt; j++) {
      int8_t mech = 0;
      int32_t iterations = 0;
      if (!ravlin_buf_read_i8(reply, &mech) || !ravlin_buf_read_i32(reply, &iterations) ||
          !ravlin_buf_skip_tags(reply))
        return scram_parse_failure(rko_req, res, reply, "DescribeUserScramCredentials", errstr, errstr_size);
      d->credential_infos[j].mechanism = static_cast<ravlin_ScramMechanism_t>(mech);
      d->credential_infos[j].iterations = iterations;
    }
    if (!ravlin_buf_skip_tags(reply))
      return scram_parse_failure(rko_req, res, reply, "DescribeUserScramCredentials", errstr, errstr_size);
  }
  if (!ravlin_buf_skip_tags(reply))
    return scram_parse_failure(rko_req, res, reply, "DescribeUserScramCredentials", errstr, errstr_size);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

ravlin_resp_err_t ravlin_AlterUserScramCredentialsResponse_parse(ravlin_op_t *rko_req, ravlin_op_t **rko_resultp,
                                                                 ravlin_buf_t *reply, char *errstr,
                                                                 size_t errstr_size) {
  ravlin_op_t *res = ravlin_admin_result_new(rko_req);
  int32_t cnt = 0;
  if (!ravlin_buf_read_throttle_time(reply) || !ravlin_buf_read_arraycnt(reply, &cnt, 10000))
    return scram_parse_failure(rko_req, res, reply, "AlterUserScramCredentials", errstr, errstr_size);
  kes_list_init(&ravlin_admin(res)->result.results, cnt < 0 ? 0 : cnt,
                ravlin_AlterUserScramCredentials_result_response_free);
  for (int32_t i = 0; i < cnt; i++) {
    ravlin_proto_str_t user{-1, nullptr}, msg{-1, nullptr};
    int16_t code = 0;
    if (!ravlin_buf_read_str(reply, &user) || !ravlin_buf_read_i16(reply, &code) ||
        !ravlin_buf_read_str(reply, &msg) || !ravlin_buf_skip_tags(reply))
      return scram_parse_failure(rko_req, res, reply, "AlterUserScramCredentials", errstr, errstr_size);
    ravlin_AlterUserScramCredentials_result_response_t *r =
        ravlin_AlterUserScramCredentials_result_response_new(ravlin_admin_proto_string(user).c_str());
    auto err = static_cast<ravlin_resp_err_t>(code);
    std::string text = msg.len >= 0 ? ravlin_admin_proto_string(msg) : (err ? ravlin_err2str(err) : "");
    ravlin_AlterUserScramCredentials_result_response_set_error(r, err, text.empty() && !err ? nullptr : text.c_str());
    kes_list_add(&ravlin_admin(res)->result.results, r);
  }
  if (!ravlin_buf_skip_tags(reply))
    return scram_parse_failure(rko_req, res, reply, "AlterUserScramCredentials", errstr, errstr_size);
  *rko_resultp = res;
  return RAVLIN_RESP_ERR_NO_ERROR;
}

/* ------------------------------------------------------------------------ */
/* Calls */

namespace {

const ravlin_admin_worker_cbs kDescribeScramCbs{ravlin_DescribeUserScramCredentialsRequest,
                                           ravlin_DescribeUserScramCredentialsResponse_parse};
const ravlin_admin_worker_cbs kAlterScramCbs{ravlin_AlterUserScramCredentialsRequest,
                                        ravlin_AlterUserScramCredentialsResponse_parse};

}  // namespace

extern "C" void ravlin_DescribeUserScramCredentials(ravlin_t *rk, const char **users, size_t user_cnt,
                                                    const ravlin_AdminOptions_t *options, ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_DESCRIBEUSERSCRAMCREDENTIALS,
                                                 RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT, &kDescribeScramCbs,
                                                 options, ravlin_queue_q(rkqu));
  for (size_t i = 0; i < user_cnt; i++)
    if (!users[i] || !*users[i])
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Empty users aren't allowed, index %zu", i);
  if (user_cnt > 1) {
    std::set<std::string> seen;
    for (size_t i = 0; i < user_cnt; i++)
      if (!seen.insert(users[i]).second)
        return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG,
                                     "Duplicate users aren't allowed in the same request");
  }
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(user_cnt), std::free);
  for (size_t i = 0; i < user_cnt; i++) kes_list_add(&a->args, kes_strdup(users[i]));
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_UserScramCredentialsDescription_t **ravlin_DescribeUserScramCredentials_result_descriptions(
    const ravlin_DescribeUserScramCredentials_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_UserScramCredentialsDescription_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_DESCRIBEUSERSCRAMCREDENTIALS_RESULT, cntp));
}

extern "C" void ravlin_AlterUserScramCredentials(ravlin_t *rk, ravlin_UserScramCredentialAlteration_t **alterations,
                                                 size_t cnt, const ravlin_AdminOptions_t *options,
                                                 ravlin_queue_t *rkqu) {
  RAVLIN_ASSERT(rk, rkqu);
  ravlin_op_t *rko = ravlin_admin_request_op_new(rk, RAVLIN_OP_ALTERUSERSCRAMCREDENTIALS,
                                                 RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT, &kAlterScramCbs, options,
                                                 ravlin_queue_q(rkqu));
  if (cnt == 0) return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "At least one alteration is required");
  for (size_t i = 0; i < cnt; i++) {
    const ravlin_UserScramCredentialAlteration_t *al = alterations[i];
    const ravlin_ScramMechanism_t mech = al->credential_info.mechanism;
    if (mech == RAVLIN_SCRAM_MECHANISM_UNKNOWN)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "SCRAM mechanism must be specified at index %zu",
                                   i);
    if (al->alteration_type == kUpsertion && mech != RAVLIN_SCRAM_MECHANISM_SHA_256 &&
        mech != RAVLIN_SCRAM_MECHANISM_SHA_512)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Unsupported SCRAM mechanism %d at index %zu",
                                   static_cast<int>(mech), i);
    if (!al->user || !*al->user)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Empty user at index %zu", i);
    if (al->alteration_type != kUpsertion) continue;
    if (!al->password || al->password_size == 0)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Empty password at index %zu", i);
    if (!al->salt || al->salt_size == 0)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Empty salt at index %zu", i);
    if (al->credential_info.iterations <= 0)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Non-positive iterations at index %zu", i);
    if (al->credential_info.iterations > RAVLIN_SCRAM_ITERATIONS_MAX)
      return ravlin_admin_fail_now(rko, RAVLIN_RESP_ERR__INVALID_ARG, "Iterations above %d at index %zu",
                                   RAVLIN_SCRAM_ITERATIONS_MAX, i);
  }
  ravlin_admin_t *a = ravlin_admin(rko);
  kes_list_init(&a->args, static_cast<int>(cnt), alteration_free);
  for (size_t i = 0; i < cnt; i++) kes_list_add(&a->args, alteration_copy(alterations[i]));
  ravlin_admin_enq(rk, rko);
}

extern "C" const ravlin_AlterUserScramCredentials_result_response_t **ravlin_AlterUserScramCredentials_result_responses(
    const ravlin_AlterUserScramCredentials_result_t *result, size_t *cntp) {
  return reinterpret_cast<const ravlin_AlterUserScramCredentials_result_response_t **>(
      ravlin_admin_result_ret(result, RAVLIN_EVENT_ALTERUSERSCRAMCREDENTIALS_RESULT, cntp));
}
