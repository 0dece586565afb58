#pragma once
// A base for test fakes of the authentication collaborator: every operation
// fails with "not used"; a fake overrides the ones its test needs.

#include "pkg/transformers/authentication/authentication.h"

namespace ostrel::transformers::authentication::testing {

class Unused : public Authentication {
 public:
#define OSTREL_AUTH_UNUSED(Name, Section)                                                                \
  errors::Result<tf::AuthenticationConfig> Name(const std::optional<v1beta1::Section>&) override { \
    return errors::Fail("not used");                                                                  \
  }
  OSTREL_AUTH_UNUSED(ZookeeperServer, KafkaZkAuthentication)
  OSTREL_AUTH_UNUSED(ZookeeperClient, KafkaClientAuthentication)
  OSTREL_AUTH_UNUSED(RestServer, RestServerAuthentication)
  OSTREL_AUTH_UNUSED(RestClient, RestClientAuthentication)
  OSTREL_AUTH_UNUSED(VGILRestServer, VigiloRestServerAuthentication)
  OSTREL_AUTH_UNUSED(TollanServer, TollanAuthentication)
  OSTREL_AUTH_UNUSED(TollanClient, TollanClientAuthentication)
  OSTREL_AUTH_UNUSED(Ldap, LdapAuthentication)
  OSTREL_AUTH_UNUSED(Oidc, OidcAuthentication)
  OSTREL_AUTH_UNUSED(Day2RestClientAuthentication, Day2RestClientAuthentication)
#undef OSTREL_AUTH_UNUSED
  errors::Result<tf::AuthenticationConfig> KafkaServer(const std::optional<v1beta1::KafkaZkAuthentication>&,
                                                       std::string_view, std::string_view, bool, bool) override {
    return errors::Fail("not used");
  }
  errors::Result<tf::AuthenticationConfig> KafkaClient(const std::optional<v1beta1::KafkaClientAuthentication>&,
                                                       std::string_view) override {
    return errors::Fail("not used");
  }
};

}  // namespace ostrel::transformers::authentication::testing
