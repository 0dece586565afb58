#pragma once
// The TLS collaborator of the workload builders and day-2 executors: turns a
// resource's TLS sections into resolved material, reading the named Secret or
// mounted directory and generating certificates where a section asks for them.
//
// A Secret holds one of three groups of files: PEM files ("fullchain.pem",
// "privkey.pem", "cacerts.pem"), key stores ("keystore.jks",
// "truststore.jks", "keystore.bcfks", "truststore.bcfks", mounted as they
// are) or the names of a Kubernetes TLS Secret ("tls.crt", "tls.key",
// "ca.crt"). PEM and TLS Secrets are converted into PKCS#12 stores in a
// Secret of the operator's own ("<resource>-pkcs12", or
// "<resource>-<secret>-pkcs12" for a client side), returned in the record
// for the caller to apply; its stores are reused while the material and the
// password stay the same, so applying it again changes nothing. The one write
// of the collaborator is the password file "jksPassword.txt" it adds to a
// user's key-store Secret that lacks one. No error or log line carries a
// password or a key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/secrets/secrets.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::tls {

namespace tf = ::ostrel::common::transformed;

class TLS {
 public:
  virtual ~TLS() = default;

  // The component's server TLS in the given cluster domain; generated
  // certificates go into the Secret "<resource>-generated-jks". An absent
  // section gives the disabled record.
  virtual errors::Result<tf::TLSConfig> ServerSide(std::string_view clusterDomain,
                                                   const std::optional<v1beta1::TLS>& section) = 0;

  // A client TLS section, with the component's server TLS as the global TLS:
  // own material is mounted under "/mnt/sslcerts/<secret>", a section without
  // material gets a copy of global with IsGlobal set, an absent or disabled
  // section the disabled record.
  virtual errors::Result<tf::TLSConfig> ClientSide(const std::optional<v1beta1::ClientTLSConfig>& section,
                                                   const tf::TLSConfig& global) = 0;

  // The client material of a day-2 REST connection.
  virtual errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::CustomTLSCertificate& section,
                                                          bool skipVerify, bool mtls) = 0;
  // The same for a Tethra link, whose section also names the key password.
  virtual errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::TethraClientTLSConfig& section,
                                                          bool skipVerify, bool mtls) = 0;
  // The same from material already loaded: the CA from "cacerts.pem", else
  // "ca.crt" (required unless skipVerify: kind 9 "invalid secret object %s
  // for certs. please check keys in the secret", or for a directory
  // "invalid cert files at path %s"); with mtls the pair "tls.crt" and
  // "tls.key", else "fullchain.pem" and "privkey.pem". The key's password
  // ("keyPassword.txt" of the Secret a Tethra names) is read only by
  // Day2TLSClient.
  virtual errors::Result<tf::Day2TLSClient> Day2TLSClientWithCredential(const secrets::Credential& credential,
                                                                        bool skipVerify, bool mtls) = 0;
};

// Names of the converted PKCS#12 Secrets and of their content-hash
// annotation.
std::string InternalTLSServerSecretName(std::string_view resource);
std::string InternalTLSClientSecretName(std::string_view resource, std::string_view secretRef);
std::string InternalTLSSecretAnnotation(std::string_view resource);

// The standard collaborator bound to a resource: `client` reads through the
// cache and writes, `reader` reads the API directly; both must outlive it.
std::unique_ptr<TLS> New(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                         secrets::Resource resource);
using Factory = std::function<std::unique_ptr<TLS>(const kube::Writer& client, const kube::Reader& reader,
                                                   log::Logger log, secrets::Resource resource)>;

}  // namespace ostrel::transformers::tls
