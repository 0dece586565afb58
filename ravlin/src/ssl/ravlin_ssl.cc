// ravlin_ssl.cc: the TLS layer of broker connections (see ravlin_ssl.h).
#include "ssl/ravlin_ssl.h"

#include <dirent.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

// The crypto engine interface is deprecated in OpenSSL 3 but still the only
// way to load an engine; keep its warnings local to this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/engine.h>

#include "broker/ravlin_broker.h"
#include "broker/ravlin_transport.h"
#include "core/ravlin_cert.h"
#include "core/ravlin_handle.h"
#include "kes/kesstring.h"

namespace {

// Signature of the application's verification callback. conf.ssl_certificate_verify_cb is cast to
// this type in cert_verify_cb, so the two must agree exactly. A nonzero return accepts the
// certificate; buf and size hold it in DER form, and x509_error is read and may be changed by the
// callback.
typedef int(ssl_cert_verify_cb_t)(ravlin_t *rk, const char *broker_name, int32_t broker_id, int *x509_error,
                                  int depth, const char *buf, size_t size, char *errstr, size_t errstr_size,
                                  void *opaque);

// Order matters: probe_ca_locations stops at the first entry that loads, so a path placed earlier
// wins over the ones below it. An entry may be a bundle file or a directory, which is found out at
// run time.
const char *const kCaPaths[] = {
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/certs/ca-bundle.trust.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/etc/ssl/cacert.pem",
    "/etc/certs/ca-certificates.crt",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/certs",
    "/usr/local/etc/ssl/cert.pem",
    "/usr/local/etc/ssl/cacert.pem",
    "/usr/local/etc/ssl/certs/cert.pem",
    "/usr/local/etc/ssl/certs/cacert.pem",
    "/usr/local/share/certs/ca-root-nss.crt",
    "/etc/openssl/certs/ca-certificates.crt",
};

#define SSL_DBG(rk, fac, ...) ravlin_dbg((rk), RAVLIN_DBG_SECURITY, (fac), __VA_ARGS__)

/* Appends the TLS error text when the reason ends in ": ". */
void append_ssl_error(ravlin_t *rk, char *errstr, size_t errstr_size) {
  size_t len = std::strlen(errstr);
  // The trailing ": " is the signal that TLS error text belongs here. For "ssl.crl.location
  // failed: " (25 characters) in a 512-byte buffer, the text is written from offset 25 with 487
  // bytes left. A reason without that ending is left as it is.
  if (len >= 2 && !std::strcmp(errstr + len - 2, ": ")) {
    if (len < errstr_size - 1) {
      ravlin_ssl_error(rk, nullptr, errstr + len, errstr_size - len);
    } else {
      // With no room left the text goes to a scratch buffer, because ravlin_ssl_error also empties
      // OpenSSL's error queue and stale entries would otherwise show up in a later report.
      char tmp[512];
      ravlin_ssl_error(rk, nullptr, tmp, sizeof tmp);
    }
  }
}

/* Overwrites a secret text in place. */
void desensitize(char *str) {
  // Measured before the wipe, since afterwards the text is all zero bytes and its length reads as
  // 0.
  size_t len = std::strlen(str);
  OPENSSL_cleanse(str, len);
  // Copies the ten characters without a terminator; the zero bytes left by the wipe end the
  // string. A text of 11 characters or fewer just becomes empty.
  if (len > 11) std::memcpy(str, "(REDACTED)", 10);
}

/* SSL_CTX password callback: ssl.key.password of the handle. */
int passwd_cb(char *buf, int size, int, void *opaque) {
  auto *rk = static_cast<ravlin_t *>(opaque);
  SSL_DBG(rk, "SSLPASSWD", "Private key requires password");
  if (!rk->conf.ssl_key_password) {
    ravlin_log(rk, RAVLIN_LOG_WARNING, "SSLPASSWD",
               "Private key requires password but no password configured (ssl.key.password)");
    // A negative length tells OpenSSL that no password is available, so the read of the encrypted
    // key fails.
    return -1;
  }
  size_t pwlen = std::strlen(rk->conf.ssl_key_password);
  // OpenSSL's buffer holds size bytes, so no more than that is copied. No terminator is written;
  // the returned length alone says how much is valid.
  size_t n = pwlen < static_cast<size_t>(size) ? pwlen : static_cast<size_t>(size);
  std::memcpy(buf, rk->conf.ssl_key_password, n);
  return static_cast<int>(n);
}

bool dir_is_empty(const char *path);

/* Whether an X.509 name is the issuer of the certificate or of one in the chain. */
bool cert_issuer_match(STACK_OF(X509_NAME) *ca_list, X509 *cert) {
  // Borrowed from the certificate, so it is not freed here. X509_NAME_cmp gives 0 for equal names.
  const X509_NAME *issuer = X509_get_issuer_name(cert);
  for (int i = 0; i < sk_X509_NAME_num(ca_list); i++)
    if (!X509_NAME_cmp(issuer, sk_X509_NAME_value(ca_list, i))) return true;
  return false;
}

/* Client certificate selection: a certificate that no CA of the broker's
 * list issued is not sent. */
int cert_callback(SSL *ssl, void *arg) {
  auto *rk = static_cast<ravlin_t *>(arg);
  // The certificate and the CA list are both borrowed from the session and must not be freed.
  X509 *cert = SSL_get_certificate(ssl);
  STACK_OF(X509_NAME) *ca_list = SSL_get_client_CA_list(ssl);
  // With no certificate there is nothing to withhold, and an empty CA list means the broker stated
  // no preference. In both cases the handshake goes on unchanged.
  if (!cert || !ca_list || sk_X509_NAME_num(ca_list) == 0) return 1;
  if (cert_issuer_match(ca_list, cert)) return 1;
  // The client certificate may be issued by an intermediate that the broker does not list. If the
  // chain is client, then intermediate, and the broker names only the root, the match is found on
  // the intermediate's issuer.
  STACK_OF(X509) *chain = nullptr;
  if (SSL_get0_chain_certs(ssl, &chain) && chain)
    for (int i = 0; i < sk_X509_num(chain); i++)
      if (cert_issuer_match(ca_list, sk_X509_value(chain, i))) return 1;
  ravlin_log(rk, RAVLIN_LOG_WARNING, "SSL",
             "No matching issuer found in server trusted certificate authorities, not sending any client "
             "certificates");
  // Clears the certificates of this session only. The shared SSL_CTX keeps its own, so the next
  // connection starts with them again.
  SSL_certs_clear(ssl);
  // 1 lets the handshake continue without a client certificate, leaving it to the broker to accept
  // or refuse; 0 would abort it here.
  return 1;
}

/* The application's verification callback, per certificate of the chain. */
int cert_verify_cb(int, X509_STORE_CTX *x509_ctx) {
  // OpenSSL passes no transport to this callback, so it is taken from ravlin_curr_transport. That
  // is why the functions below set it before they call into the session.
  ravlin_transport_t *rktrans = ravlin_curr_transport;
  RAVLIN_ASSERT(nullptr, rktrans != nullptr);
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  X509 *cert = X509_STORE_CTX_get_current_cert(x509_ctx);
  if (!cert) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "SSLCERTVRFY", "Failed to get current certificate to verify");
    return 0;
  }
  int depth = X509_STORE_CTX_get_error_depth(x509_ctx);
  int x509_orig_error = X509_STORE_CTX_get_error(x509_ctx);
  // The callback gets a copy to change, while the original is kept to tell whether an error was
  // cleared.
  int x509_error = x509_orig_error;
  unsigned char *der = nullptr;
  // Given a null pointer, i2d_X509 allocates the DER buffer itself. It belongs to this function
  // and is released with OPENSSL_free once the callback has returned.
  int der_len = i2d_X509(cert, &der);
  if (der_len < 0) {
    ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "SSLCERTVRFY", "Unable to convert certificate to X509 format");
    return 0;
  }
  char errstr[512] = "";
  char nodename[256];
  int32_t nodeid;
  {
    // The name and id are copied out under the lock, which is released before the application's
    // code runs, so the callback is not called with the broker locked.
    std::lock_guard lk(rkb->lock);
    std::snprintf(nodename, sizeof nodename, "%s", rkb->nodename);
    nodeid = rkb->nodeid;
  }
  int ok = reinterpret_cast<ssl_cert_verify_cb_t *>(rk->conf.ssl_certificate_verify_cb)(
      rk, nodename, nodeid, &x509_error, depth, reinterpret_cast<const char *>(der), static_cast<size_t>(der_len),
      errstr, sizeof errstr, rk->conf.opaque);
  OPENSSL_free(der);
  if (ok) {
    // Accepting and setting the error to 0 overrides OpenSSL's finding. If the callback accepts
    // but leaves the error set, it stays as the verify result, and ravlin_transport_ssl_handshake
    // still refuses the broker when verification is enabled.
    if (x509_orig_error != 0 && x509_error == 0) X509_STORE_CTX_set_error(x509_ctx, X509_V_OK);
    return 1;
  }
  char subject[128], issuer[128];
  // Both names are cut to fit their 128-byte buffers; they serve the log line only.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "SSLCERTVRFY", "Certificate (subject=%s, issuer=%s) verification callback failed: %s",
                 subject, issuer, errstr);
  // Records the error as the callback left it, so the verify result carries the application's
  // reason rather than the one OpenSSL started with.
  X509_STORE_CTX_set_error(x509_ctx, x509_error);
  return 0;
}

// True for directories as well as files. stat follows links, so a dangling link counts as absent,
// as does a path that may not be examined.
bool file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool dir_is_empty(const char *path) {
  DIR *dir = opendir(path);
  // A directory that cannot be opened counts as empty, which makes probe_ca_locations pass over
  // it.
  if (!dir) return true;
  bool empty = true;
  while (struct dirent *d = readdir(dir)) {
    if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
    // Links count as content because OpenSSL CA directories commonly consist of hash-named links
    // to the real certificates.
    if (d->d_type == DT_REG || d->d_type == DT_LNK || d->d_type == DT_DIR) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

/* Tries the usual CA locations; never fails. */
void probe_ca_locations(ravlin_t *rk, SSL_CTX *ctx) {
  for (const char *path : kCaPaths) {
    if (!file_exists(path)) continue;
    bool is_dir = ravlin_path_is_dir(path);
    // OpenSSL reads a CA directory only when it looks up an issuer, so loading an empty one would
    // succeed and end the probe with no CA at all.
    if (is_dir && dir_is_empty(path)) continue;
    ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "CACERTS", "Setting default CA certificate location to %s, override with ssl.ca.location",
               path);
    // The path goes in as either the file or the directory argument, with the other null. Success
    // ends the probe; a failure is logged and the next path is tried.
    if (SSL_CTX_load_verify_locations(ctx, is_dir ? nullptr : path, is_dir ? path : nullptr) == 1) return;
    char errstr[512];
    ravlin_ssl_error(rk, nullptr, errstr, sizeof errstr);
    SSL_DBG(rk, "CACERTS", "Failed to set default CA certificate location to %s %s: %s: skipping",
            is_dir ? "directory" : "file", path, errstr);
  }
  // Reached when no path in the table could be loaded. OpenSSL's built-in default locations are
  // the last resort, and a failure there is only logged, so missing CAs show up later as a failed
  // broker verification.
  ravlin_dbg(rk, RAVLIN_DBG_SECURITY, "CACERTS",
             "Unable to find any standard CA certificatepaths: is the ca-certificates package installed?");
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char errstr[512];
    ravlin_ssl_error(rk, nullptr, errstr, sizeof errstr);
    SSL_DBG(rk, "SSL", "SSL_CTX_set_default_verify_paths() failed: %s: ignoring", errstr);
  }
}

/* Loads trust and client material; 0 or -1 with a reason (ending in ": "
 * where the TLS error text follows). */
int set_certs(ravlin_t *rk, SSL_CTX *ctx, char *errstr, size_t errstr_size) {
  ravlin_conf_t &conf = rk->conf;
  // "probe" is a keyword, not a path, and is treated like an unset location. The probe itself runs
  // only if there is also no in-memory store and no ssl.ca.pem.
  bool ca_probe = conf.ssl_ca_location && !std::strcmp(conf.ssl_ca_location, "probe");
  const char *ca_location = ca_probe ? nullptr : conf.ssl_ca_location;
  auto *ca_cert = static_cast<ravlin_cert_t *>(conf.ssl.ca);

  /* 1. CA certificates */
  if (ca_cert && ca_cert->store) {
    SSL_DBG(rk, "SSL", "Loading CA certificate(s) from memory");
    // The context takes over the store without adding a reference, so the pointer has to be
    // dropped from ca_cert below, or both owners would free it. A store in memory also means that
    // ssl.ca.location and ssl.ca.pem are not read.
    SSL_CTX_set_cert_store(ctx, ca_cert->store);
    ca_cert->store = nullptr; /* the context owns it now */
  } else if (ca_location || conf.ssl_ca_pem) {
    // Not an either-or with ssl.ca.pem: when both are set, the certificates of both end up in the
    // same store.
    if (ca_location) {
      bool is_dir = ravlin_path_is_dir(ca_location);
      SSL_DBG(rk, "SSL", "Loading CA certificate(s) from %s %s", is_dir ? "directory" : "file", ca_location);
      if (SSL_CTX_load_verify_locations(ctx, is_dir ? nullptr : ca_location, is_dir ? ca_location : nullptr) != 1) {
        std::snprintf(errstr, errstr_size, "ssl.ca.location failed: ");
        return -1;
      }
    }
    if (conf.ssl_ca_pem) {
      SSL_DBG(rk, "SSL", "Loading CA certificate(s) from string");
      X509_STORE *store = SSL_CTX_get_cert_store(ctx);
      // The BIO reads straight from the configured string without copying it; -1 makes it measure
      // the length by the terminator.
      BIO *bio = BIO_new_mem_buf(conf.ssl_ca_pem, -1);
      // Counts the certificates added so far, and so is also the zero-based number of the one
      // being read: a failure on the third is reported as #2.
      int cnt = 0;
      X509 *x509;
      while ((x509 = PEM_read_bio_X509(bio, nullptr, passwd_cb, rk))) {
        if (!X509_STORE_add_cert(store, x509)) {
          std::snprintf(errstr, errstr_size, "failed to add ssl.ca.pem certificate #%d to CA cert store: ", cnt);
          X509_free(x509);
          BIO_free(bio);
          return -1;
        }
        // The store holds its own reference, so the one from the PEM reader is released here.
        X509_free(x509);
        cnt++;
      }
      // The loop ends the same way at the end of the input and at a damaged block, so the two are
      // told apart here. With one good certificate followed by stray text, cnt is 1 and the reader
      // has run to the end, but ravlin_ssl_pem_used_up returns false and the load fails.
      bool at_end = BIO_eof(bio) && ravlin_ssl_pem_used_up(conf.ssl_ca_pem, std::strlen(conf.ssl_ca_pem));
      BIO_free(bio);
      if (!at_end || cnt == 0) {
        std::snprintf(errstr, errstr_size, "failed to read certificate #%d from ssl.ca.pem: not in PEM format?: ", cnt);
        return -1;
      }
      // The last read leaves a "no start line" entry in the queue even on success. Left there, it
      // would be reported with the next unrelated failure.
      ERR_clear_error(); /* the end of the input */
      SSL_DBG(rk, "SSL", "Loaded %d CA certificate(s) from string", cnt);
    }
  } else {
    probe_ca_locations(rk, ctx);
  }

  /* 2. Revocation list */
  if (conf.ssl_crl_location) {
    SSL_DBG(rk, "SSL", "Loading CRL from file %s", conf.ssl_crl_location);
    // Fetched again because step 1 may have replaced the context's store; loading the list before
    // the CAs could attach it to a store that is then thrown away.
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_load_locations(store, conf.ssl_crl_location, nullptr) != 1) {
      std::snprintf(errstr, errstr_size, "ssl.crl.location failed: ");
      return -1;
    }
    SSL_DBG(rk, "SSL", "Enabling CRL checks");
    // This flag checks the broker's own certificate, not the CAs above it. A certificate whose
    // issuer has no list loaded then fails verification.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }

  /* 3. Client certificate */
  auto *pub = static_cast<ravlin_cert_t *>(conf.ssl.cert);
  // The in-memory, file and PEM sources do not exclude each other. They are applied in this order,
  // and a later one becomes the current certificate.
  if (pub && pub->x509) {
    SSL_DBG(rk, "SSL", "Loading public key from memory");
    // The context takes its own reference here, so pub->x509 stays with the handle, unlike the
    // chain below.
    if (SSL_CTX_use_certificate(ctx, pub->x509) != 1) {
      std::snprintf(errstr, errstr_size, "ssl_cert failed: ");
      return -1;
    }
    if (pub->chain) {
      // The chain is attached to the context's current certificate, so this must come after
      // SSL_CTX_use_certificate. On failure the chain still belongs to pub.
      if (SSL_CTX_set0_chain(ctx, pub->chain) != 1) {
        std::snprintf(errstr, errstr_size, "ssl_cert failed: setting certificate chain: ");
        return -1;
      }
      pub->chain = nullptr; /* the context owns it now */
    }
  }
  if (conf.ssl_certificate_location) {
    SSL_DBG(rk, "SSL", "Loading public key from file %s", conf.ssl_certificate_location);
    // Expects PEM with the client certificate first and the intermediates after it.
    if (SSL_CTX_use_certificate_chain_file(ctx, conf.ssl_certificate_location) != 1) {
      std::snprintf(errstr, errstr_size, "ssl.certificate.location failed: ");
      return -1;
    }
  }
  if (conf.ssl_certificate_pem) {
    SSL_DBG(rk, "SSL", "Loading public key from string");
    BIO *bio = BIO_new_mem_buf(conf.ssl_certificate_pem, -1);
    // The first certificate in the text is taken as the client's own; the remaining ones become
    // its chain.
    X509 *x509 = PEM_read_bio_X509(bio, nullptr, passwd_cb, rk);
    if (!x509) {
      BIO_free(bio);
      std::snprintf(errstr, errstr_size, "ssl.certificate.pem failed: not in PEM format?: ");
      return -1;
    }
    STACK_OF(X509) *chain = sk_X509_new_null();
    if (ravlin_ssl_read_cert_chain_from_BIO(bio, chain, passwd_cb, rk) != 0) {
      ravlin_log(rk, RAVLIN_LOG_WARNING, "SSL", "Failed to read certificate chain from PEM. Returning NULL certificate too.");
      // Certificates read before the failure are already in the stack, so the stack is freed
      // together with its elements.
      sk_X509_pop_free(chain, X509_free);
      X509_free(x509);
      BIO_free(bio);
      std::snprintf(errstr, errstr_size, "ssl.certificate.pem failed: not in PEM format?: ");
      return -1;
    }
    BIO_free(bio);
    int r = SSL_CTX_use_certificate(ctx, x509);
    // Released whatever the result, as the context holds its own reference on success.
    X509_free(x509);
    if (r != 1) {
      sk_X509_pop_free(chain, X509_free);
      std::snprintf(errstr, errstr_size, "ssl.certificate.pem failed: setting main certificate: ");
      return -1;
    }
    if (sk_X509_num(chain) > 0) {
      // On success the context owns the stack and it must not be freed here; on failure it is
      // still ours, hence the free in the branch below.
      if (SSL_CTX_set0_chain(ctx, chain) != 1) {
        sk_X509_pop_free(chain, X509_free);
        std::snprintf(errstr, errstr_size, "ssl.certificate.pem failed: setting certificate chain: ");
        return -1;
      }
    } else {
      // No intermediates were given, so only the empty stack itself is released.
      sk_X509_pop_free(chain, X509_free);
    }
  }

  /* 4. Private key */
  bool key_loaded = false;
  auto *key = static_cast<ravlin_cert_t *>(conf.ssl.key);
  if (key && key->pkey) {
    SSL_DBG(rk, "SSL", "Loading private key file from memory");
    if (SSL_CTX_use_PrivateKey(ctx, key->pkey) != 1) {
      std::snprintf(errstr, errstr_size, "ssl_key (in-memory) failed: ");
      return -1;
    }
    key_loaded = true;
  }
  if (conf.ssl_key_location) {
    SSL_DBG(rk, "SSL", "Loading private key file from %s", conf.ssl_key_location);
    // An encrypted key file gets its password through the context's default callback, which
    // ravlin_ssl_ctx_init installs before it calls set_certs.
    if (SSL_CTX_use_PrivateKey_file(ctx, conf.ssl_key_location, SSL_FILETYPE_PEM) != 1) {
      std::snprintf(errstr, errstr_size, "ssl.key.location failed: ");
      return -1;
    }
    key_loaded = true;
  }
  if (conf.ssl_key_pem) {
    SSL_DBG(rk, "SSL", "Loading private key from string");
    BIO *bio = BIO_new_mem_buf(conf.ssl_key_pem, -1);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, passwd_cb, rk);
    BIO_free(bio);
    if (!pkey) {
      std::snprintf(errstr, errstr_size, "ssl.key.pem failed: not in PEM format?: ");
      return -1;
    }
    int r = SSL_CTX_use_PrivateKey(ctx, pkey);
    // The context has its own reference by now if the call succeeded, so ours is dropped before
    // the result is looked at.
    EVP_PKEY_free(pkey);
    if (r != 1) {
      std::snprintf(errstr, errstr_size, "ssl.key.pem failed: ");
      return -1;
    }
    // Wiped only after the context has accepted the key. From here on conf.ssl_key_pem no longer
    // holds a readable key.
    desensitize(conf.ssl_key_pem);
    key_loaded = true;
  }

  /* 5. PKCS#12 key store */
  if (conf.ssl_keystore_location) {
    SSL_DBG(rk, "SSL", "Loading client's keystore file from %s", conf.ssl_keystore_location);
    BIO *bio = BIO_new_file(conf.ssl_keystore_location, "rb");
    if (!bio) {
      std::snprintf(errstr, errstr_size, "Failed to open ssl.keystore.location: %s: ", conf.ssl_keystore_location);
      return -1;
    }
    PKCS12 *p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (!p12) {
      std::snprintf(errstr, errstr_size, "Error reading ssl.keystore.location PKCS#12 file: %s: ",
                    conf.ssl_keystore_location);
      return -1;
    }
    EVP_PKEY *pkey = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *ca = nullptr;
    // Fills in key, certificate and further certificates as new objects that belong to this
    // function. The password is used directly; passwd_cb plays no part for a key store.
    if (!PKCS12_parse(p12, conf.ssl_keystore_password, &pkey, &cert, &ca)) {
      PKCS12_free(p12);
      std::snprintf(errstr, errstr_size, "Failed to parse ssl.keystore.location PKCS#12 file: %s: ",
                    conf.ssl_keystore_location);
      return -1;
    }
    PKCS12_free(p12);
    // The final 1 lets the key store replace a certificate and key that earlier steps installed.
    // The context takes its own references, so all three objects are freed below on success and
    // failure alike.
    int r = SSL_CTX_use_cert_and_key(ctx, cert, pkey, ca, 1);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    sk_X509_pop_free(ca, X509_free);
    if (r != 1) {
      std::snprintf(errstr, errstr_size, "Failed to use ssl.keystore.location: ");
      return -1;
    }
    key_loaded = true;
  }

  /* 6. Engine */
  if (rk->ssl_engine) {
    // Collects the subject names of the trusted CAs, which the engine can use to pick a client
    // certificate. CAs from a directory are missing here until OpenSSL has looked them up.
    STACK_OF(X509_NAME) *cert_names = sk_X509_NAME_new_null();
    STACK_OF(X509_OBJECT) *roots = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(roots); i++) {
      // The store can hold revocation lists next to certificates, and for those this returns null.
      // The object is borrowed, which is why its name is duplicated before it goes into
      // cert_names.
      X509 *x509 = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(roots, i));
      if (x509) sk_X509_NAME_push(cert_names, X509_NAME_dup(X509_get_subject_name(x509)));
    }
    X509 *x509 = nullptr;
    EVP_PKEY *pkey = nullptr;
    // Only -1 is treated as an outright failure. Any other result is judged by whether a
    // certificate and a key came back, which is why both pointers start out null.
    int r = ENGINE_load_ssl_client_cert(rk->ssl_engine, nullptr, cert_names, &x509, &pkey, nullptr, nullptr,
                                        rk->conf.ssl_engine_callback_data);
    sk_X509_NAME_pop_free(cert_names, X509_NAME_free);
    if (r == -1) {
      std::snprintf(errstr, errstr_size, "OpenSSL ENGINE_load_ssl_client_cert failed: ");
      return -1;
    }
    if (!x509) {
      EVP_PKEY_free(pkey);
      std::snprintf(errstr, errstr_size, "OpenSSL engine failed to load certificate: ");
      return -1;
    }
    if (!pkey) {
      X509_free(x509);
      std::snprintf(errstr, errstr_size, "OpenSSL engine failed to load private key: ");
      return -1;
    }
    r = SSL_CTX_use_certificate(ctx, x509);
    X509_free(x509);
    if (r != 1) {
      // From the load until SSL_CTX_use_PrivateKey has run, the key is owned here, so each early
      // exit has to release it.
      EVP_PKEY_free(pkey);
      std::snprintf(errstr, errstr_size, "Failed to use SSL_CTX_use_certificate with engine: ");
      return -1;
    }
    r = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (r != 1) {
      std::snprintf(errstr, errstr_size, "Failed to use SSL_CTX_use_PrivateKey with engine: ");
      return -1;
    }
    key_loaded = true;
  }

  /* 7. The key must match the certificate. */
  if (key_loaded && SSL_CTX_check_private_key(ctx) != 1) {
    std::snprintf(errstr, errstr_size, "Private key check failed: ");
    return -1;
  }

  // Sessions created from this context inherit the callback, and rk is what it receives as arg, so
  // the handle must outlive them.
  SSL_CTX_set_cert_cb(ctx, cert_callback, rk);
  return 0;
}


// Loads the providers named in ssl.providers, in order, and stores them in rk->ssl_providers. The
// reason it leaves on failure is already complete, so ravlin_ssl_ctx_init skips append_ssl_error
// for it.
int load_providers(ravlin_t *rk, char *errstr, size_t errstr_size) {
  size_t cnt = 0;
  char **names = kes_string_split(rk->conf.ssl_providers, ',', true, &cnt);
  if (!names || cnt == 0) {
    std::free(names);
    std::snprintf(errstr, errstr_size, "ssl.providers expects a comma-separated list of OpenSSL 3.0.x providers");
    return -1;
  }
  int ret = 0;
  for (size_t i = 0; i < cnt; i++) {
    // Null selects the default library context, so the provider serves the whole process. An
    // explicit load also turns off OpenSSL's automatic loading of its default provider, so a list
    // that needs the standard algorithms has to name "default" too.
    OSSL_PROVIDER *prov = OSSL_PROVIDER_load(nullptr, names[i]);
    if (!prov) {
      int of = std::snprintf(errstr, errstr_size, "Failed to load OpenSSL provider \"%s\": ", names[i]);
      // snprintf returns the length it wanted, not what it wrote. The error text is added only if
      // the prefix fitted, otherwise the offset would point past the buffer.
      if (of > 0 && static_cast<size_t>(of) < errstr_size)
        ravlin_ssl_error(rk, nullptr, errstr + of, errstr_size - static_cast<size_t>(of));
      ret = -1;
      // Providers loaded before this one stay in the list; the failure path of ravlin_ssl_ctx_init
      // unloads them.
      break;
    }
    char *buildinfo = nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr("buildinfo", &buildinfo, 0), OSSL_PARAM_construct_end()};
    // The build information is only for the debug line, so a provider that does not report it is
    // still accepted.
    if (!OSSL_PROVIDER_get_params(prov, params)) buildinfo = nullptr;
    SSL_DBG(rk, "SSL", "OpenSSL provider \"%s\" loaded (%s)", names[i], buildinfo ? buildinfo : "no buildinfo");
    kes_list_add(&rk->ssl_providers, prov);
  }
  std::free(names);
  return ret;
}

// Loads an engine from a shared library. On success rk->ssl_engine holds it; on failure errstr
// ends in ": " so that the caller adds the TLS error text.
int load_engine(ravlin_t *rk, char *errstr, size_t errstr_size) {
  SSL_DBG(rk, "SSL", "Loading OpenSSL engine from \"%s\"", rk->conf.ssl_engine_location);
  ENGINE *engine = ENGINE_by_id(rk->conf.ssl_engine_id ? rk->conf.ssl_engine_id : "dynamic");
  // An id that OpenSSL does not know yet falls back to the "dynamic" engine, which can load one
  // from a library path.
  if (!engine) engine = ENGINE_by_id("dynamic");
  // The chain stops at the first step that fails and keeps its message. The order is fixed: the
  // path and list setting must be given before LOAD acts on them, and ENGINE_init needs the loaded
  // engine.
  const char *failed = nullptr;
  if (!engine)
    failed = "OpenSSL engine initialization failed in ENGINE_by_id: ";
  else if (!ENGINE_ctrl_cmd_string(engine, "SO_PATH", rk->conf.ssl_engine_location, 0))
    failed = "OpenSSL engine initialization failed in ENGINE_ctrl_cmd_string SO_PATH: ";
  else if (!ENGINE_ctrl_cmd_string(engine, "LIST_ADD", "1", 0))
    failed = "OpenSSL engine initialization failed in ENGINE_ctrl_cmd_string LIST_ADD: ";
  else if (!ENGINE_ctrl_cmd_string(engine, "LOAD", nullptr, 0))
    failed = "OpenSSL engine initialization failed in ENGINE_ctrl_cmd_string LOAD: ";
  else if (!ENGINE_init(engine))
    failed = "OpenSSL engine initialization failed in ENGINE_init: ";
  if (failed) {
    std::snprintf(errstr, errstr_size, "%s", failed);
    if (engine) ENGINE_free(engine);
    return -1;
  }
  rk->ssl_engine = engine;
  return 0;
}

/* Maps a TLS call that did not succeed: 0 would block, -1 failed (errstr). */
int ssl_io_update(ravlin_transport_t *rktrans, int ret, char *errstr, size_t errstr_size) {
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  ravlin_broker_t *rkb = rktrans->rkb;
  // Saved first, because the calls that follow may change errno. Callers set it to 0 and clear the
  // error queue before the TLS call, since SSL_get_error looks at the queue and leftovers would
  // distort the result.
  int errnox = errno;
  int serr = SSL_get_error(ssl, ret);
  switch (serr) {
    case SSL_ERROR_WANT_READ:
      // What to poll for depends on what TLS needs, not on the caller's direction: a write can be
      // waiting for incoming data and a read for room to send.
      ravlin_transport_poll_set(rktrans, POLLIN);
      return 0;
    case SSL_ERROR_WANT_WRITE:
      ravlin_transport_poll_set(rktrans, POLLOUT);
      return 0;
    case SSL_ERROR_SYSCALL: {
      // A queued TLS error is the most specific, then errno. A reset, or no error at all, counts
      // as a plain disconnect. ravlin_transport_ssl_handshake compares against the exact text
      // "Disconnected", so both places must change together.
      if (ERR_peek_error())
        ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
      else if (errnox && errnox != ECONNRESET)
        std::snprintf(errstr, errstr_size, "SSL transport error: %s", std::strerror(errnox));
      else
        std::snprintf(errstr, errstr_size, "Disconnected");
      return -1;
    }
    // The peer closed the TLS session in an orderly way; it gets the same text as a dropped
    // connection.
    case SSL_ERROR_ZERO_RETURN:
      std::snprintf(errstr, errstr_size, "Disconnected");
      return -1;
    default:
      ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
      return -1;
  }
}

/* Server name indication and host-name verification. */
int set_endpoint_id(ravlin_transport_t *rktrans, char *errstr, size_t errstr_size) {
  ravlin_broker_t *rkb = rktrans->rkb;
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  char name[256];
  {
    std::lock_guard lk(rkb->lock);
    std::snprintf(name, sizeof name, "%s", rkb->nodename);
  }
  // Cuts the port at the last colon: "broker1:9092" becomes "broker1" and "[::1]:9092" becomes
  // "[::1]".
  if (char *t = std::strrchr(name, ':')) *t = '\0';
  // A colon must remain after the port is cut, so "cafe.bad" is not taken for an address although
  // each character is in the set, while "[::1]" is.
  bool is_ipv6 = std::strchr(name, ':') && std::strspn(name, "0123456789abcdefABCDEF:.[]%") == std::strlen(name);
  bool is_ipv4 = std::strspn(name, "0123456789.") == std::strlen(name);
  // Server name indication carries host names only; IP addresses are not allowed in it and are
  // left out.
  if (!is_ipv6 && !is_ipv4 && SSL_set_tlsext_host_name(ssl, name) != 1) {
    ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
    return -1;
  }
  if (rkb->rk->conf.ssl_endpoint_identification_algorithm == 1 /* https */) {
    // Only stores the expected name. The comparison happens during certificate verification, so a
    // mismatch appears as a verification failure in the handshake.
    if (SSL_set1_host(ssl, name) != 1) {
      ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
      return -1;
    }
    ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "ENDPOINT", "Enabled endpoint identification using hostname %s", name);
  }
  return 0;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Errors */

char *ravlin_ssl_error(ravlin_t *rk, ravlin_broker_t *rkb, char *errstr, size_t errstr_size) {
  // Either argument may be null. The handle is needed for the log level and for logging replaced
  // errors; with neither given, only the last error survives, in errstr.
  if (!rk && rkb) rk = rkb->rk;
  const char *file, *func, *data;
  int line, flags;
  unsigned long l;
  int cnt = 0;
  if (errstr_size > 0) errstr[0] = '\0';
  // Takes entries off the queue, oldest first, until it is empty. With A, B and C queued, A and B
  // are logged and C is returned.
  while ((l = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
    if (cnt++ > 0 && rk && errstr_size > 0) {
      /* An earlier error is about to be replaced: log it. */
      if (rkb)
        ravlin_rkb_log(rkb, RAVLIN_LOG_ERR, "SSL", "%s", errstr);
      else
        ravlin_log(rk, RAVLIN_LOG_ERR, "SSL", "%s", errstr);
    }
    char buf[256];
    ERR_error_string_n(l, buf, sizeof buf);
    // The extra data is a printable string only if this flag is set.
    bool with_data = (flags & ERR_TXT_STRING) && data && *data;
    // Without a buffer the loop still runs on to empty the queue.
    if (errstr_size == 0) continue;
    // Above log level 6 the source file, line and function are put in front, so the text callers
    // see varies with the configuration.
    if (rk && rk->conf.log.log_level > 6)
      std::snprintf(errstr, errstr_size, "%s:%d:%s %s%s%s", file, line, func, buf, with_data ? ": " : "",
                    with_data ? data : "");
    else
      std::snprintf(errstr, errstr_size, "%s%s%s", buf, with_data ? ": " : "", with_data ? data : "");
  }
  if (cnt == 0 && errstr_size > 0) std::snprintf(errstr, errstr_size, "No further error information available");
  return errstr;
}

const char *ravlin_ssl_last_error_str(void) {
  // One buffer per thread, so the returned text is overwritten by the next call on the same thread
  // and must be copied to be kept.
  static thread_local char errstr[256];
  const char *file, *func, *data;
  int line, flags;
  // Peeks at the newest entry without removing it, so ravlin_ssl_error can still report it. An
  // empty queue gives an empty string.
  unsigned long l = ERR_peek_last_error_all(&file, &line, &func, &data, &flags);
  if (!l) return "";
  const char *lib = ERR_lib_error_string(l);
  const char *reason = ERR_reason_error_string(l);
  std::snprintf(errstr, sizeof errstr, "%lu:%s:%s:%s:%d: %s", l, lib ? lib : "", func ? func : "", file ? file : "",
                line, ((flags & ERR_TXT_STRING) && data && *data) ? data : (reason ? reason : ""));
  return errstr;
}

/* ------------------------------------------------------------------------ */
/* Context */

int ravlin_ssl_read_cert_chain_from_BIO(BIO *in, STACK_OF(X509) *chain, pem_password_cb *password_cb,
                                        void *password_cb_opaque) {
  X509 *ca;
  int r;
  // Each certificate read is handed to the chain, in input order. On failure those already pushed
  // remain there, and the caller frees them.
  while ((ca = PEM_read_bio_X509(in, nullptr, password_cb, password_cb_opaque))) {
    r = sk_X509_push(chain, ca);
    if (!r) {
      X509_free(ca);
      ERR_clear_error();
      return -1;
    }
  }
  // The reader returns null both at the end and on damage. "No start line" means that no further
  // certificate follows, which is success even if none was read; any other error gives -1.
  unsigned long err = ERR_peek_last_error();
  int ret = (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ? 0 : -1;
  ERR_clear_error();
  return ret;
}

// Builds the client context and stores it in rk->ssl_ctx. Returns 0, or -1 with a reason in
// errstr. Failures with a reason ending in ": " leave through fail, while provider failures use
// fail_noappend because their text is complete.
int ravlin_ssl_ctx_init(ravlin_t *rk, char *errstr, size_t errstr_size) {
  if (errstr_size > 0) errstr[0] = '\0';
  SSL_DBG(rk, "OPENSSL", "Using %sOpenSSL version %s (0x%lx, libravlin built with 0x%lx)", "",
          OpenSSL_version(OPENSSL_VERSION), static_cast<unsigned long>(OpenSSL_version_num()),
          static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
  // ctx and r are declared ahead of the first goto, since C++ forbids jumping over an
  // initialization. The null also tells the cleanup that no context exists yet.
  SSL_CTX *ctx = nullptr;

  int r = 0;
  if (rk->conf.ssl_providers && load_providers(rk, errstr, errstr_size) == -1) goto fail_noappend;
  // An engine already present in rk is kept and not loaded again.
  if (rk->conf.ssl_engine_location && !rk->ssl_engine && load_engine(rk, errstr, errstr_size) == -1) goto fail;

  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    std::snprintf(errstr, errstr_size, "SSL_CTX_new() failed: ");
    goto fail;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
  // Must be set before set_certs, whose file loaders ask this callback for the password of an
  // encrypted key.
  SSL_CTX_set_default_passwd_cb(ctx, passwd_cb);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, rk);

  if (rk->conf.ssl_cipher_suites) {
    SSL_DBG(rk, "SSL", "Setting cipher list: %s", rk->conf.ssl_cipher_suites);
    // Governs TLS 1.2 and older; OpenSSL configures the TLS 1.3 suites separately.
    if (!SSL_CTX_set_cipher_list(ctx, rk->conf.ssl_cipher_suites)) {
      std::snprintf(errstr, errstr_size, "ssl.cipher.suites failed: ");
      goto fail;
    }
  }
  // With a null callback OpenSSL's own verdict on the chain stands; otherwise cert_verify_cb
  // passes each certificate to the application.
  SSL_CTX_set_verify(ctx, rk->conf.enable_ssl_certificate_verification ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                     rk->conf.ssl_certificate_verify_cb ? cert_verify_cb : nullptr);
  if (rk->conf.ssl_curves_list) {
    SSL_DBG(rk, "SSL", "Setting curves list: %s", rk->conf.ssl_curves_list);
    if (!SSL_CTX_set1_groups_list(ctx, rk->conf.ssl_curves_list)) {
      std::snprintf(errstr, errstr_size, "ssl.curves.list failed: ");
      goto fail;
    }
  }
  if (rk->conf.ssl_sigalgs_list) {
    SSL_DBG(rk, "SSL", "Setting signature algorithms list: %s", rk->conf.ssl_sigalgs_list);
    if (!SSL_CTX_set1_sigalgs_list(ctx, rk->conf.ssl_sigalgs_list)) {
      std::snprintf(errstr, errstr_size, "ssl.sigalgs.list failed: ");
      goto fail;
    }
  }
  r = set_certs(rk, ctx, errstr, errstr_size);
  if (r == -1) goto fail;

  // A peer that closes the socket without the TLS closing message is then reported as an orderly
  // end, which ssl_io_update turns into "Disconnected" instead of a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets SSL_write return after part of the data has gone out; ravlin_transport_ssl_send relies on
  // this and advances its slice by the count returned.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Published only once everything has succeeded, so rk->ssl_ctx does not refer to a
  // half-configured context.
  rk->ssl_ctx = ctx;
  return 0;

fail:
  append_ssl_error(rk, errstr, errstr_size);
fail_noappend:
  if (ctx) SSL_CTX_free(ctx);
  if (rk->ssl_engine) {
    ENGINE_free(rk->ssl_engine);
    rk->ssl_engine = nullptr;
  }
  // Destroying the list unloads the providers through its free function. It is then initialized
  // again, so that the handle is left with an empty, usable list.
  kes_list_destroy(&rk->ssl_providers);
  kes_list_init(&rk->ssl_providers, 0, ravlin_ssl_provider_free);
  return -1;
}

// Releases the context and the engine and clears both pointers, so a repeated call does nothing.
// The providers in rk->ssl_providers are not touched here.
void ravlin_ssl_ctx_term(ravlin_t *rk) {
  if (rk->ssl_ctx) {
    SSL_CTX_free(rk->ssl_ctx);
    rk->ssl_ctx = nullptr;
  }
  if (rk->ssl_engine) {
    ENGINE_free(rk->ssl_engine);
    rk->ssl_engine = nullptr;
  }
}

/* ------------------------------------------------------------------------ */
/* Sessions */

int ravlin_transport_ssl_connect(ravlin_broker_t *rkb, ravlin_transport_t *rktrans, char *errstr,
                                 size_t errstr_size) {
  SSL *ssl = SSL_new(rkb->rk->ssl_ctx);
  if (!ssl) {
    ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
    return -1;
  }
  // Stored before the remaining steps, so after a failure below ravlin_transport_ssl_close can
  // still find and free the session.
  rktrans->ssl = ssl;
  // The session uses the socket without owning it: freeing the session does not close the
  // descriptor.
  if (!SSL_set_fd(ssl, rktrans->sock)) {
    ravlin_ssl_error(nullptr, rkb, errstr, errstr_size);
    return -1;
  }
  // Has to precede the handshake, because the server name travels in its first message.
  if (set_endpoint_id(rktrans, errstr, errstr_size) == -1) return -1;

  /* The first step of the handshake runs here and the rest on socket events,
   * through the same code: on a busy machine the server's whole answer can be
   * there before the first step reads, and its certificate is then checked,
   * and a failure reported, as in any later step. The broker is failed there. */
  SSL_set_connect_state(ssl);
  (void)ravlin_transport_ssl_handshake(rktrans);
  // 0 means that the session was set up, not that the handshake succeeded. A handshake error has
  // already failed the broker, so it is not reported a second time.
  return 0;
}

// Runs the handshake as far as the socket allows. Returns 1 when it is complete, 0 when it must be
// called again after a socket event, and -1 after it has failed the broker itself.
int ravlin_transport_ssl_handshake(ravlin_transport_t *rktrans) {
  ravlin_broker_t *rkb = rktrans->rkb;
  ravlin_t *rk = rkb->rk;
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  // cert_verify_cb runs inside SSL_do_handshake and finds its broker through this.
  ravlin_curr_transport = rktrans;
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl);
  if (r == 1) {
    if (rk->conf.enable_ssl_certificate_verification) {
      // Returns a new reference, hence the X509_free below; only the presence of a certificate
      // matters here.
      X509 *cert = SSL_get1_peer_certificate(ssl);
      if (!cert) {
        ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__SSL, "Broker did not provide a certificate");
        return -1;
      }
      X509_free(cert);
      // Catches an error that stayed recorded although the handshake finished, such as when the
      // application's callback accepted a certificate without clearing its error.
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) {
        ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, RAVLIN_RESP_ERR__SSL, "Failed to verify broker certificate: %s",
                           X509_verify_cert_error_string(vr));
        return -1;
      }
      ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "SSLVERIFY", "Broker SSL certificate verified");
    }
    ravlin_transport_connect_done(rktrans, nullptr);
    return 1;
  }
  char errstr[512];
  // ssl_io_update has already set the poll events, so the handshake resumes when the socket is
  // ready.
  if (ssl_io_update(rktrans, r, errstr, sizeof errstr) == 0) return 0;

  // The hint is chosen by matching parts of the error text, so the tests depend on the wording of
  // OpenSSL and of ssl_io_update. An unmatched error is reported without a hint. Only a bare
  // disconnect changes the code, to a transport error.
  const char *extra = "";
  ravlin_resp_err_t err = RAVLIN_RESP_ERR__SSL;
  if (std::strstr(errstr, "unexpected message"))
    extra = ": client SSL authentication might be required (see ssl.key.location and ssl.certificate.location "
            "and consult the broker logs for more information)";
  else if (std::strstr(errstr, "tls_process_server_certificate:certificate verify failed") ||
           std::strstr(errstr, "error:0A000086") ||
           std::strstr(errstr, "get_server_certificate:certificate verify failed"))
    extra = ": broker certificate could not be verified, verify that ssl.ca.location is correctly configured or "
            "root CA certificates are installed (install ca-certificates package)";
  else if (!std::strcmp(errstr, "Disconnected")) {
    extra = ": connecting to a PLAINTEXT broker listener?";
    err = RAVLIN_RESP_ERR__TRANSPORT;
  }
  ravlin_broker_fail(rkb, RAVLIN_LOG_ERR, err, "SSL handshake failed: %s%s", errstr, extra);
  return -1;
}

ssize_t ravlin_transport_ssl_send(ravlin_transport_t *rktrans, kes_slice_t *slice, char *errstr,
                                  size_t errstr_size) {
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  ssize_t sum = 0;
  const void *p;
  size_t rlen;
  ravlin_curr_transport = rktrans;
  ERR_clear_error();
  errno = 0;
  while ((rlen = kes_slice_peeker(slice, &p)) > 0) {
    // SSL_write takes an int, so a 3 GiB segment is offered as 2147483647 bytes.
    int chunk = rlen > INT32_MAX ? INT32_MAX : static_cast<int>(rlen);
    int r = SSL_write(ssl, p, chunk);
    if (r <= 0) {
      if (ssl_io_update(rktrans, r, errstr, errstr_size) == -1) return -1;
      // Would block: reports what earlier rounds sent, possibly 0. The slice has not moved past
      // the refused bytes, so the next call offers them again, as OpenSSL requires for a retried
      // write.
      return sum;
    }
    if (static_cast<size_t>(r) > kes_slice_remains(slice))
      RAVLIN_CRASH(rktrans->rkb->rk, "BUG: wrote more bytes than available in slice");
    // A null destination only moves the slice forward, by what TLS accepted rather than by what
    // was offered.
    kes_slice_read(slice, nullptr, static_cast<size_t>(r));
    sum += r;
    if (r < chunk) break; /* a partial write: the socket is full */
  }
  return sum;
}

ssize_t ravlin_transport_ssl_recv(ravlin_transport_t *rktrans, kes_buf_t *rbuf, char *errstr,
                                  size_t errstr_size) {
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  ssize_t sum = 0;
  char *p;
  size_t len;
  ravlin_curr_transport = rktrans;
  // Reads directly into the buffer's free space, one contiguous piece at a time, until there is
  // none left or a read comes up short.
  while ((len = kes_buf_get_writable(rbuf, &p)) > 0) {
    ERR_clear_error();
    errno = 0;
    int want = len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
    int r = SSL_read(ssl, p, want);
    if (r <= 0) {
      if (ssl_io_update(rktrans, r, errstr, errstr_size) == -1) return -1;
      // Nothing more to read for now; bytes from earlier rounds are already in the buffer and are
      // counted, so 0 means no data yet, not an error.
      return sum;
    }
    // The data is already in place, so a null source only advances the write position by r.
    kes_buf_write(rbuf, nullptr, static_cast<size_t>(r));
    sum += r;
    // With 4096 bytes wanted and 100 received, the function returns 100 instead of trying again.
    if (r < want) break;
  }
  return sum;
}

void ravlin_transport_ssl_close(ravlin_transport_t *rktrans) {
  auto *ssl = static_cast<SSL *>(rktrans->ssl);
  if (!ssl) return;
  ravlin_curr_transport = rktrans;
  // Called once and its result ignored: it sends the closing message but does not wait for the
  // peer's. An error it may leave in the queue is cleared below.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  // Makes a second close return at the check above.
  rktrans->ssl = nullptr;
}

/* ------------------------------------------------------------------------ */
/* HMAC */

namespace {
/* dst ^= src over n bytes, a word at a time (a million iterations run this). */
void xor_into(unsigned char *dst, const unsigned char *src, size_t n) {
  size_t k = 0;
  // memcpy keeps the word access valid for unaligned buffers. For a 20-byte digest the loop covers
  // bytes 0 to 15 in two words and the tail loop the last four; 32 bytes need four words and no
  // tail.
  for (; k + 8 <= n; k += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + k, 8);
    std::memcpy(&b, src + k, 8);
    a ^= b;
    std::memcpy(dst + k, &a, 8);
  }
  for (; k < n; k++) dst[k] ^= src[k];
}
}  // namespace

// Derives a salted, iterated key into out. The caller provides room for a full digest at out->ptr;
// out->size is set only on success. Returns 0 or -1. rkb may be null and is used only for debug
// lines.
int ravlin_ssl_hmac(ravlin_broker_t *rkb, const EVP_MD *evp, const kes_chariov_t *in,
                    const kes_chariov_t *salt, int itcnt, kes_chariov_t *out) {
  // Hi() over one HMAC context: keyed once for the first HMAC, then set back
  // to that key for each iteration. A one-shot HMAC() call an iteration would
  // set up a context (and fetch the digest) every time, ten times slower over
  // a million iterations. A count below one gives the first HMAC alone.
  static const unsigned char kFirstBlock[4] = {0, 0, 0, 1};
  const int size = EVP_MD_get_size(evp);
  const char *digest = EVP_MD_get0_name(evp);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // A password without bytes is an empty key, not a missing one.
  const auto *key = in->ptr ? reinterpret_cast<const unsigned char *>(in->ptr) : kFirstBlock;
  unsigned char u[EVP_MAX_MD_SIZE];
  auto *acc = reinterpret_cast<unsigned char *>(out->ptr);
  size_t n = 0;
  int r = -1;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                             OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest ? digest : ""), 0),
                         OSSL_PARAM_construct_end()};
  // The checks run left to right, so an invalid digest or a missing context is caught before
  // EVP_MAC_init is reached. An empty salt is skipped, and the block number 1 follows the salt in
  // the first HMAC.
  if (size <= 0 || !digest || !ctx || !EVP_MAC_init(ctx, key, in->size, params) ||
      (salt->size > 0 &&
       !EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(salt->ptr), salt->size)) ||
      !EVP_MAC_update(ctx, kFirstBlock, sizeof kFirstBlock) ||
      !EVP_MAC_final(ctx, u, &n, sizeof u) || n != static_cast<size_t>(size)) {
    if (rkb) ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "SSLHMAC", "HMAC priming failed");
  } else {
    std::memcpy(acc, u, n);
    // The first HMAC counts as iteration one. With itcnt 4096 the loop adds 4095 more, each taking
    // the previous output u as its message and folding the new one into acc.
    int i = 1;
    for (; i < itcnt; i++) {
      if (!EVP_MAC_init(ctx, nullptr, 0, nullptr) || !EVP_MAC_update(ctx, u, n) ||
          !EVP_MAC_final(ctx, u, &n, sizeof u)) {
        if (rkb)
          ravlin_rkb_dbg(rkb, RAVLIN_DBG_SECURITY, "SSLHMAC", "Hi() HMAC #%d/%d failed", i, itcnt);
        break;
      }
      xor_into(acc, u, n);
    }
    // A break leaves i below itcnt, so this holds only if each iteration succeeded. With itcnt 0,
    // i is 1 and the first HMAC stands as the result.
    if (i >= itcnt) {
      out->size = static_cast<size_t>(size);
      r = 0;
    }
  }
  // Wipes the last intermediate value on success and on failure; the result itself stays in the
  // caller's buffer.
  OPENSSL_cleanse(u, sizeof u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return r;
}

// Tells whether only white space or zero bytes follow the last PEM end line. Without an end line
// the answer is false.
bool ravlin_ssl_pem_used_up(const char *pem, size_t size) {
  std::string_view text(pem, size);
  size_t end = text.rfind("-----END ");
  if (end == std::string_view::npos) return false;
  // Skips the 9 characters of the marker to find the closing dashes. In "-----END
  // CERTIFICATE-----" the marker is at 0, the dashes are at 20, and the check of the rest starts
  // at 25.
  size_t eol = text.find("-----", end + 9);
  if (eol == std::string_view::npos) return false;
  for (size_t i = eol + 5; i < text.size(); i++)
    if (!std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '\0') return false;
  return true;
}

// Has the void pointer signature that the rk->ssl_providers list expects for freeing its elements.
void ravlin_ssl_provider_free(void *p) { OSSL_PROVIDER_unload(static_cast<OSSL_PROVIDER *>(p)); }

void ravlin_ssl_init(void) {}
void ravlin_ssl_term(void) {}

#pragma GCC diagnostic pop
