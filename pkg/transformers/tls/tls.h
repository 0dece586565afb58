#pragma once
// The TLS collaborator of the workload builders and day-2 executors: turns a
// resource's TLS sections into resolved material, reading the named Secret or
// mounted directory and generating certificates where a section asks for them.

#include <functional>
#include <memory>
#include <optional>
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
};

// The standard collaborator bound to a resource: `client` reads through the
// cache and writes, `reader` reads the API directly; both must outlive it.
std::unique_ptr<TLS> New(const kube::Writer& client, const kube::Reader& reader, log::Logger log,
                         secrets::Resource resource);
using Factory = std::function<std::unique_ptr<TLS>(const kube::Writer& client, const kube::Reader& reader,
                                                   log::Logger log, secrets::Resource resource)>;

}  // namespace ostrel::transformers::tls
