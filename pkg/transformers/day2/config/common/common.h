#pragma once
// The TLS client group of day-2 connections: PEM material is handed over as
// separate settings by the executors, so only types and passwords are written.

#include <string>
#include <string_view>

#include "pkg/common/transformed/transformed.h"
#include "pkg/errors/errors.h"

namespace ostrel::transformers::day2::config::common {

namespace tf = ::ostrel::common::transformed;

// The TLS client lines, each behind prefix + "." when prefix is not empty.
errors::Result<std::string> Day2TLSClientSideSetting(const tf::Day2TLSClient& client, std::string_view prefix);
errors::Result<std::string> tlsClientSideSetting(const tf::Day2TLSClient& client);
std::string AppendPrefixPerLine(std::string_view prefix, std::string_view text);

}  // namespace ostrel::transformers::day2::config::common
