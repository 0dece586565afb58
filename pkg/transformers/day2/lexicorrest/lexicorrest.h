#pragma once
// How a day-2 resource (Schema, SchemaExporter) reaches a Lexicor cluster's
// REST API: through an explicit REST reference (lexicorRest), a reference to
// a Lexicor resource (lexicorClusterRef), or neither (the only Lexicor of
// its namespace), turned here into the endpoint, the credentials and their
// type, the HTTP settings, the TLS client material and the Lexicor resource
// the day-2 resource is made a child of.
//
// Lookups go through the discovery collaborator, made afresh for each call;
// the REST reference's credentials and TLS material are read on behalf of
// the calling resource.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/kafkarest/kafkarest.h"
#include "pkg/transformers/secrets/secrets.h"

namespace ostrel::transformers::day2::lexicorrest {

// What GetLexicorRestClassInfo resolves; made anew by each call.
struct LexicorRestInfo {
  std::string Endpoint;
  // Absent for "mtls", for no authentication and for any other type.
  std::optional<http::Credentials> Auth;
  std::string AuthType;  // "basic", "oauth", "bearer", "mtls" or ""
  http::HTTPClientConfig HttpClientConfig;
  common::transformed::Day2TLSClient TLSConfig;  // empty when no material was loaded
  std::optional<v1beta1::Lexicor> LXCRCluster;   // absent when an explicit endpoint was used
};

// The collaborators are those of the Kafka REST resolution: the discovery
// collaborator and the readers of credentials and TLS material.
using Collaborators = kafkarest::Collaborators;

// Resolves lexicorCluster (absent: the only Lexicor of ns). httpTimeout is
// copied into the HTTP settings; skipVerify makes a CA certificate optional
// (the HTTP client then trusts the system roots). Every lookup, reader and
// loader error comes back unchanged; a discovered Lexicor that is not
// "RUNNING" fails with kind 15 "lexicor cluster [%s] not in running state".
errors::Result<LexicorRestInfo> GetLexicorRestClassInfo(const Collaborators& c, const log::Logger& log,
                                                        std::string_view ns, std::int32_t httpTimeout, bool skipVerify,
                                                        const v1beta1::LexicorCluster* lexicorCluster,
                                                        const secrets::Resource& caller);

}  // namespace ostrel::transformers::day2::lexicorrest
