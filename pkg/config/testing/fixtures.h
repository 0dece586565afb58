#pragma once
// Building blocks of the configuration builders' test records: resolved TLS
// material and credentials as the security loaders leave them, with the mount
// paths the workload builders use.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/transformed/transformed.h"

namespace ostrel::config::testing {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// A component's golden cases: case directory name -> the builder of the
// record its workload builder would resolve for the case's resource (the
// record points at the resource).
template <class CR, class Record>
using CaseTable = std::map<std::string, std::unique_ptr<Record> (*)(const CR&)>;

// A component's record for cr with what every case shares: the Kafka
// bootstrap endpoint kafka.prod.svc.cluster.local:9071 and the heap size.
template <class Record, class CR>
std::unique_ptr<Record> NewRecord(const CR& cr, std::string heapSize) {
  auto r = std::make_unique<Record>();
  r->CR = &cr;
  r->DependencyConfig.Endpoint = "kafka.prod.svc.cluster.local:9071";
  r->JVMHeapSize = std::move(heapSize);
  return r;
}

// TLS material from the Secret <name>, mounted under /mnt/sslcerts/<name>.
tf::TLSConfig TLS(std::string_view name, bool ca = true);

tf::AuthenticationConfig Disabled();
tf::AuthenticationConfig MTLS();
// Credentials of the mounted file at path.
tf::AuthenticationConfig Basic(std::string path, std::string roles = "", std::string restrictedRoles = "");
tf::AuthenticationConfig Plain(std::string jaasPath);
tf::AuthenticationConfig Bearer(std::string path);
tf::AuthenticationConfig OAuthRest(std::string path, cred::OAuthSettings settings);

// A Tollan dependency in force, with the token key pair mounted.
tf::TollanVanthDependencyConfig Tollan(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls);

tf::KafkaClientDependency KafkaClient(std::string endpoint, tf::AuthenticationConfig auth, tf::TLSConfig tls);

// The "key=value" lines of a properties text (the last value of a key wins).
std::map<std::string, std::string> ParseProperties(std::string_view text);

// The heap options ("-Xmx…", "-Xms…") of a jvm.config text, in file order.
std::vector<std::string> HeapOptions(std::string_view jvmConfig);

// Fixes the versions "operator.config" reports, so that golden files hold.
void SetTestVersions();

}  // namespace ostrel::config::testing
