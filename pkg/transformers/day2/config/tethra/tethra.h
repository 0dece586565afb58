/*
 * Declares the calls that turn authentication and TLS settings into Kafka client property lines,
 * with KafkaDay2ClientAuthSetting as the entry that chooses between the authentication types.
 */
#pragma once
// Client settings with which a Tethra link's destination reaches the source
// cluster.

#include <optional>
#include <string>

#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::day2::config::tethra {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

// "missing TLS configuration".
const errors::ErrorValue& ErrorMissingTLS();

// Mutual TLS without TLS enabled fails with ErrorMissingTLS; disabled authentication without TLS
// gives just security.protocol=PLAINTEXT, with no line break.
errors::Result<std::string> KafkaDay2ClientAuthSetting(const tf::AuthenticationConfig& auth,
                                                       const tf::Day2TLSClient& tls);
errors::Result<std::string> kafkaDay2ClientSettingForAuthTypePlain(const cred::PlainAuthentication& plain,
                                                                   const tf::Day2TLSClient& tls);
std::string getJaaSMountPath(const std::optional<cred::JaaSPassThrough>& passThrough,
                             const std::optional<cred::JaaSConfig>& jaasConfig);
bool isJaaSPassThrough(const tf::AuthenticationConfig& auth);

}  // namespace ostrel::transformers::day2::config::tethra
