#pragma once
// A test fixture on the local API server (test/controlplane) for the
// collaborators that read users' Secrets: a namespace of its own, Secrets
// created in it, and a teardown that lifts the loader's finalizers so that
// everything can go.

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/transformers/secrets/testing/fixture.h"
#include "platform/kube/testing/controlplane.h"

namespace ostrel::transformers::secrets::testing {

class OnServer : public ::testing::Test {
 protected:
  explicit OnServer(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    client_ = kube::testing::ControlPlaneClient();
    if (!client_) return;
    ns_ = prefix_ + "-" + std::to_string(std::random_device()() % 1000000);
    auto ns = client_->Create(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}});
    ASSERT_TRUE(ns) << ns.error().Text();
    kube::testing::DeleteNamespaceAtEnd(ns_);
  }
  void TearDown() override {
    if (!client_) return;
    for (const auto& name : secrets_) {
      (void)client_->Patch(kube::Secrets, ns_, name, kube::PatchType::Merge, R"({"metadata":{"finalizers":null}})");
      (void)client_->Delete(kube::Secrets, ns_, name);
    }
    (void)client_->Delete(kube::Namespaces, "", ns_);
  }
  // Creates the Secret with this data (plain text) and removes it in teardown.
  void Secret(const std::string& name, const std::map<std::string, std::string>& data) {
    auto r = client_->Create(kube::Secrets, ns_, SecretDoc(name, data, ns_));
    ASSERT_TRUE(r) << r.error().Text();
    Created(name);
  }
  // A Secret the code under test or the test made otherwise, removed in teardown.
  void Created(const std::string& name) { secrets_.push_back(name); }
  json::Value Stored(const std::string& name) {
    auto r = client_->Get(kube::Secrets, ns_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : json::Value::object();
  }
  std::string Version(const std::string& name) { return Stored(name)["metadata"].value("resourceVersion", ""); }

  std::unique_ptr<kube::Client> client_;
  std::string ns_;

 private:
  std::string prefix_;
  std::vector<std::string> secrets_;
};

}  // namespace ostrel::transformers::secrets::testing
