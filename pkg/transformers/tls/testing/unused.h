#pragma once
// A base for test fakes of the TLS collaborator: every operation fails with
// "not used"; a fake overrides the ones its test needs.

#include "pkg/transformers/tls/tls.h"

namespace ostrel::transformers::tls::testing {

class Unused : public TLS {
 public:
  errors::Result<tf::TLSConfig> ServerSide(std::string_view, const std::optional<v1beta1::TLS>&) override {
    return errors::Fail("not used");
  }
  errors::Result<tf::TLSConfig> ClientSide(const std::optional<v1beta1::ClientTLSConfig>&, const tf::TLSConfig&) override {
    return errors::Fail("not used");
  }
  errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::CustomTLSCertificate&, bool, bool) override {
    return errors::Fail("not used");
  }
  errors::Result<tf::Day2TLSClient> Day2TLSClient(const v1beta1::TethraClientTLSConfig&, bool, bool) override {
    return errors::Fail("not used");
  }
  errors::Result<tf::Day2TLSClient> Day2TLSClientWithCredential(const secrets::Credential&, bool, bool) override {
    return errors::Fail("not used");
  }
};

}  // namespace ostrel::transformers::tls::testing
