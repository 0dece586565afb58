// ravlin_cert.cc: certificates, keys and CA certificates that an application
// hands over in memory (PKCS#12, DER or PEM), parsed at once with OpenSSL and
// kept in the three certificate slots of a global configuration, shared by
// reference with its copies; the TLS context of a handle takes them from there.
#include "core/ravlin_cert.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstring>

#include "core/ravlin_conf.h"
#include "ssl/ravlin_ssl.h"

namespace {

// The fail path of ravlin_conf_set_ssl_cert indexes both arrays with the enum values, so their
// order has to follow ravlin_cert_type_t and ravlin_cert_enc_t. The range checks at the top of
// that function keep the index inside them.
const char *const kCertTypeNames[] = {"public-key", "private-key", "CA"};
const char *const kEncNames[] = {"PKCS#12", "DER", "PEM"};

// Takes one more reference for a second holder. The count it adds is given back through
// slot_release, which calls ravlin_cert_destroy.
ravlin_cert_t *cert_keep(ravlin_cert_t *cert) {
  cert->refcnt.fetch_add(1);
  return cert;
}

// Returns the address of the slot, so the caller can release the old object and put in a new one.
// The default branch stands for the CA type; the type must be range-checked first, or a bad number
// would end up there.
void **slot_of(ravlin_conf_t *conf, int type) {
  switch (type) {
    case RAVLIN_CERT_PUBLIC_KEY:
      return &conf->ssl.cert;
    case RAVLIN_CERT_PRIVATE_KEY:
      return &conf->ssl.key;
    default:
      return &conf->ssl.ca;
  }
}

// An empty slot is left alone, and a released one becomes null, so releasing the same slot twice
// drops a single reference.
void slot_release(void **slot) {
  if (*slot) ravlin_cert_destroy(static_cast<ravlin_cert_t *>(*slot));
  *slot = nullptr;
}

}  // namespace

/* OpenSSL pass phrase callback while parsing: ssl.key.password. */
int ravlin_conf_ssl_passwd_cb(char *buf, int size, int, void *opaque) {
  const auto *conf = static_cast<const ravlin_conf_t *>(opaque);
  // A negative return tells OpenSSL that no pass phrase is available, so reading an encrypted key
  // fails with an error.
  if (!conf->ssl_key_password) return -1;
  size_t len = std::strlen(conf->ssl_key_password);
  // OpenSSL gives the room in buf as size and takes the length from the return value, so a longer
  // password is cut and no terminator is written.
  if (len > static_cast<size_t>(size)) len = static_cast<size_t>(size);
  std::memcpy(buf, conf->ssl_key_password, len);
  return static_cast<int>(len);
}

void ravlin_cert_destroy(ravlin_cert_t *cert) {
  // fetch_sub returns the count before the subtraction: 3 means two holders remain and nothing is
  // freed, 1 means this was the last reference. Deciding on that one atomic result lets exactly
  // one thread do the freeing.
  int prev = cert->refcnt.fetch_sub(1);
  RAVLIN_ASSERT(nullptr, prev > 0);
  if (prev > 1) return;
  if (cert->x509) X509_free(cert->x509);
  if (cert->chain) sk_X509_pop_free(cert->chain, X509_free);
  if (cert->pkey) EVP_PKEY_free(cert->pkey);
  if (cert->store) X509_STORE_free(cert->store);
  delete cert;
}

void ravlin_conf_cert_dtor(int scope, void *pconf) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *conf = static_cast<ravlin_conf_t *>(pconf);
  slot_release(&conf->ssl.key);
  slot_release(&conf->ssl.cert);
  slot_release(&conf->ssl.ca);
}

void ravlin_conf_cert_copy(int scope, void *pdst, const void *psrc, void * /*dstptr*/,
                           const void * /*srcptr*/, size_t /*filter_cnt*/,
                           const char ** /*filter*/) {
  RAVLIN_ASSERT(nullptr, scope == RVL_GLOBAL);
  auto *dst = static_cast<ravlin_conf_t *>(pdst);
  const auto *src = static_cast<const ravlin_conf_t *>(psrc);
  // The copy hook runs once per entry; sharing all three slots each time
  // would count them three times, so each run settles all three at once.
  if (dst->ssl.key == src->ssl.key && dst->ssl.cert == src->ssl.cert && dst->ssl.ca == src->ssl.ca) return;
  // Drops what the destination held before sharing the source's objects. If one slot already
  // pointed to the same object, the source's own reference keeps it alive in between.
  ravlin_conf_cert_dtor(scope, dst);
  if (src->ssl.key) dst->ssl.key = cert_keep(static_cast<ravlin_cert_t *>(src->ssl.key));
  if (src->ssl.cert) dst->ssl.cert = cert_keep(static_cast<ravlin_cert_t *>(src->ssl.cert));
  if (src->ssl.ca) dst->ssl.ca = cert_keep(static_cast<ravlin_cert_t *>(src->ssl.ca));
}

extern "C" ravlin_conf_res_t ravlin_conf_set_ssl_cert(ravlin_conf_t *conf, ravlin_cert_type_t cert_type,
                                                      ravlin_cert_enc_t cert_enc, const void *buffer, size_t size,
                                                      char *errstr, size_t errstr_size) {
  if (static_cast<int>(cert_type) < 0 || cert_type >= RAVLIN_CERT__CNT) {
    std::snprintf(errstr, errstr_size, "Invalid certificate type %d", static_cast<int>(cert_type));
    return RAVLIN_CONF_INVALID;
  }
  // The slot is chosen before the encoding is looked at, because a null buffer means "clear this
  // slot" and is accepted whatever the encoding says.
  void **slot = slot_of(conf, cert_type);
  if (!buffer) {
    slot_release(slot);
    return RAVLIN_CONF_OK;
  }
  if (static_cast<int>(cert_enc) < 0 || cert_enc >= RAVLIN_CERT__ENC_CNT) {
    std::snprintf(errstr, errstr_size, "Invalid certificate encoding %d", static_cast<int>(cert_enc));
    return RAVLIN_CONF_INVALID;
  }

  // Errors left in the thread's OpenSSL queue by earlier calls would otherwise show up in the
  // message built at fail.
  ERR_clear_error();
  // Doubles as the failure flag: null means that the steps so far went well, otherwise it holds
  // the words put after "Failed to" in the message.
  const char *action = nullptr;
  PKCS12 *p12 = nullptr;
  // Starts with a count of 1, the reference that passes to the slot on success or is dropped at
  // fail.
  auto *cert = new ravlin_cert_t();
  cert->type = cert_type;
  cert->encoding = cert_enc;
  BIO *bio = BIO_new_mem_buf(buffer, static_cast<int>(size));
  if (!bio) {
    action = "read memory";
    goto fail;
  }
  if (cert_enc == RAVLIN_CERT_ENC_PKCS12) {
    p12 = d2i_PKCS12_bio(bio, nullptr);
    if (!p12) {
      action = "read PKCS#12";
      goto fail;
    }
  }

  switch (cert_type) {
    case RAVLIN_CERT_PRIVATE_KEY:
      if (cert_enc == RAVLIN_CERT_ENC_DER) {
        cert->pkey = d2i_PrivateKey_bio(bio, nullptr);
        if (!cert->pkey) action = "read DER / X.509 ASN.1 and convert to EVP_PKEY";
      } else if (cert_enc == RAVLIN_CERT_ENC_PEM) {
        cert->pkey = PEM_read_bio_PrivateKey(bio, nullptr, ravlin_conf_ssl_passwd_cb, conf);
        if (!cert->pkey) action = "read PEM";
      } else {
        // A PKCS#12 bundle may carry a certificate beside the key. This slot keeps the key alone,
        // so the certificate is released.
        X509 *x509 = nullptr;
        if (!PKCS12_parse(p12, conf->ssl_key_password, &cert->pkey, &x509, nullptr))
          action = "parse PKCS#12";
        else if (!cert->pkey)
          action = "retrieve private key";
        if (x509) X509_free(x509);
      }
      break;

    case RAVLIN_CERT_CA:
      cert->store = X509_STORE_new();
      if (cert_enc == RAVLIN_CERT_ENC_DER) {
        X509 *x509 = d2i_X509_bio(bio, nullptr);
        if (!x509) {
          action = "read DER / X.509 ASN.1";
        } else {
          // The store takes its own reference to the certificate, so ours is released whether or
          // not the add worked.
          if (!X509_STORE_add_cert(cert->store, x509)) action = "add certificate to X.509 store";
          X509_free(x509);
        }
      } else if (cert_enc == RAVLIN_CERT_ENC_PEM) {
        int cnt = 0;
        X509 *x509;
        // The reader returns null both at the end of the data and at a damaged block, so the loop
        // alone can't tell success from failure; the checks after it do.
        while ((x509 = PEM_read_bio_X509(bio, nullptr, ravlin_conf_ssl_passwd_cb, conf))) {
          int ok = X509_STORE_add_cert(cert->store, x509);
          X509_free(x509);
          if (!ok) {
            action = "add certificate to X.509 store";
            break;
          }
          cnt++;
        }
        // Reaching the end of the buffer after at least one certificate is success, provided
        // ravlin_ssl_pem_used_up agrees. The PEM reader has by then queued an error for finding no
        // further block, which is why that branch clears the queue.
        if (!action) {
          if (!BIO_eof(bio) || (cnt > 0 && !ravlin_ssl_pem_used_up(static_cast<const char *>(buffer), size)))
            action = "read PEM";
          else if (cnt == 0)
            action = "retrieve at least one CA cert from PEM";
          else
            ERR_clear_error(); /* the end of the buffer */
        }
      } else {
        EVP_PKEY *pkey = nullptr;
        X509 *x509 = nullptr;
        STACK_OF(X509) *ca = nullptr;
        if (!PKCS12_parse(p12, conf->ssl_key_password, &pkey, &x509, &ca)) {
          action = "parse PKCS#12";
        } else if (!ca || sk_X509_num(ca) == 0) {
          action = "retrieve at least one CA cert from PKCS#12";
        } else {
          for (int i = 0; i < sk_X509_num(ca); i++)
            if (!X509_STORE_add_cert(cert->store, sk_X509_value(ca, i))) {
              action = "add certificate to X.509 store";
              break;
            }
        }
        if (pkey) EVP_PKEY_free(pkey);
        if (x509) X509_free(x509);
        if (ca) sk_X509_pop_free(ca, X509_free);
      }
      break;

    default: /* public key */
      if (cert_enc == RAVLIN_CERT_ENC_DER) {
        cert->x509 = d2i_X509_bio(bio, nullptr);
        if (!cert->x509) action = "read DER / X.509 ASN.1";
      } else if (cert_enc == RAVLIN_CERT_ENC_PEM) {
        cert->x509 = PEM_read_bio_X509(bio, nullptr, ravlin_conf_ssl_passwd_cb, conf);
        if (!cert->x509) {
          action = "read PEM";
        } else {
          // The first certificate becomes x509 and the rest of the same BIO goes to the chain, so
          // the order in the PEM text matters. An empty chain is dropped, which keeps the rule
          // that chain is null when there is nothing in it.
          cert->chain = sk_X509_new_null();
          if (ravlin_ssl_read_cert_chain_from_BIO(bio, cert->chain, ravlin_conf_ssl_passwd_cb, conf) != 0)
            action = "read PEM";
          else if (sk_X509_num(cert->chain) == 0) {
            sk_X509_free(cert->chain);
            cert->chain = nullptr;
          }
        }
      } else {
        EVP_PKEY *pkey = nullptr;
        STACK_OF(X509) *ca = nullptr;
        if (!PKCS12_parse(p12, conf->ssl_key_password, &pkey, &cert->x509, &ca)) {
          action = "parse PKCS#12";
        } else if (!cert->x509) {
          action = "retrieve public key";
        } else if (ca && sk_X509_num(ca) > 0) {
          // Ownership of the stack moves to the object; clearing ca keeps the cleanup below from
          // freeing it too.
          cert->chain = ca;
          ca = nullptr;
        }
        if (pkey) EVP_PKEY_free(pkey);
        if (ca) sk_X509_pop_free(ca, X509_free);
      }
      break;
  }
  if (action) goto fail;

  BIO_free(bio);
  if (p12) PKCS12_free(p12);
  // The old object is released only after the new one has parsed completely, so a failed call
  // leaves the slot as it was. Configurations that share the old object still hold their own
  // references.
  slot_release(slot);
  *slot = cert;
  return RAVLIN_CONF_OK;

fail: {
  // The text is fetched before the queue is cleared further down, since it describes the error
  // recorded there.
  const char *errtext = ravlin_ssl_last_error_str();
  bool legacy_hint = !std::strcmp(action, "parse PKCS#12") && std::strstr(errtext, "Algorithm");
  std::snprintf(errstr, errstr_size, "Failed to %s %s (encoding %s): %s%s", action, kCertTypeNames[cert_type],
                kEncNames[cert_enc], errtext,
                legacy_hint ? ": legacy ciphers may require loading OpenSSL's \"legacy\" provider through an "
                              "OPENSSL_CONF configuration file"
                            : "");
  ERR_clear_error();
  // Frees whatever the chosen case had filled in before it failed; fields not reached are null and
  // are skipped.
  ravlin_cert_destroy(cert);
  if (bio) BIO_free(bio);
  if (p12) PKCS12_free(p12);
  return RAVLIN_CONF_INVALID;
}
}
