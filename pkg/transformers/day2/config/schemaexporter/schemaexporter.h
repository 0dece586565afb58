#pragma once
// OAuth settings with which Lexicor reaches a schema exporter's destination.

#include <string>

#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::day2::config::schemaexporter {

namespace cred = ::ostrel::transformers::authentication::credentials;

// The exporter's OAuth lines for credentials of the type "oauth".
errors::Result<std::string> GetOAuthConfig(const cred::Credentials* credentials);

}  // namespace ostrel::transformers::day2::config::schemaexporter
