#pragma once
// What the day-2 reconciler tests share: an in-memory API server with the
// namespace "apps", an event recorder that keeps its events as lines and
// the collaborators of a reconciler over them.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/v1beta1/scheme.h"
#include "internal/controller/day2/day2.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/authentication/testing/unused.h"
#include "pkg/transformers/discovery/discovery.h"
#include "platform/kube/fake.h"

namespace ostrel::controller::day2::fixture {

class Events final : public controller_pkg::EventRecorder {
 public:
  void Event(const json::Value&, std::string_view type, std::string_view reason, std::string_view message) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(type) + " " + std::string(reason) + " " + std::string(message));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Authentication sections resolve to their type alone ("mtls" needs no
// credentials).
class TypeOnlyAuthentication final : public transformers::authentication::testing::Unused {
 public:
  errors::Result<common::transformed::AuthenticationConfig> Day2RestClientAuthentication(
      const std::optional<v1beta1::Day2RestClientAuthentication>& s) override {
    common::transformed::AuthenticationConfig c;
    c.Enabled = true;
    c.Type = s ? s->type : "";
    return c;
  }
};

inline const kube::KindRegistry* Registry() {
  static const kube::KindRegistry* r = [] {
    v1beta1::RegisterKinds(kube::KindRegistry::Default());
    return &kube::KindRegistry::Default();
  }();
  return r;
}

// One namespace of the API server, the event recorder and the collaborators
// of a reconciler.
class Day2Test : public ::testing::Test {
 protected:
  Day2Test() : api(Registry()) {
    // A namespace that is gone or terminating releases resources whose
    // delete handler fails.
    api.Put(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  }

  Collaborators Collab() {
    transformers::day2::kafkarest::Collaborators rest;
    // The lookups of classes and Kafka resources need no security collaborator.
    rest.Discovery = [this] {
      return std::make_unique<transformers::discovery::serviceDiscoveryConfig>(api, api, log::Logger(), nullptr, nullptr);
    };
    rest.Readers.Authentication = [](const transformers::secrets::Resource&) {
      return std::make_unique<TypeOnlyAuthentication>();
    };
    return Collaborators{api, api, log::Logger(), events, std::move(rest)};
  }
  template <class R, class F>
  std::unique_ptr<R> Make(const char* controller, F factory) {
    return std::make_unique<R>(Collab(), controller_pkg::NewBaseController(controller, api, events, log::Logger()),
                               std::move(factory));
  }
  template <class CR>
  void Put(const CR& cr) {
    api.Put(k8s::ToObject(cr));
  }
  template <class CR>
  CR Get(const std::string& name) {
    auto r = k8s::GetResource<CR>(api, "apps", name);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : CR{};
  }
  template <class CR>
  void Update(const std::string& name, const std::function<void(CR&)>& change) {
    CR cr = Get<CR>(name);
    change(cr);
    Put(cr);
  }
  template <class CR>
  void Delete(const std::string& name) {
    Update<CR>(name, [](CR& cr) { cr.metadata.deletionTimestamp = kube::Time::Now(); });
  }

  kube::FakeClient api;
  Events events;
};

inline const status::Condition& AppReady(const std::vector<v1beta1::Condition>& cs) {
  static const status::Condition none;
  const status::Condition* c = status::FindStatusCondition(cs, status::AppReadyCondition);
  return c ? *c : none;
}

}  // namespace ostrel::controller::day2::fixture
