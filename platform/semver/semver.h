#pragma once
// Semantic versions as release tools write them: one or more dot-separated
// numeric segments, an optional pre-release after "-" and an optional build
// part after "+" ("7.6.0", "7.6.0-0-tr", "3.9", "1.2.3-rc.1+b5").
//
// Ordering: segments first, a missing segment counting as 0 ("7.6" equals
// "7.6.0"); on equal segments a release ranks above any of its
// pre-releases; two pre-releases compare part by part (parts split at "."),
// numeric parts as numbers and below text parts, text parts byte-wise, and
// a shorter run of equal parts first. The build part never counts.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::semver {

struct Version {
  std::vector<std::uint64_t> Segments;
  std::vector<std::string> PreRelease;  // empty for a release
  std::string Build;

  // The segment at i, 0 when the version has fewer.
  std::uint64_t Segment(std::size_t i) const { return i < Segments.size() ? Segments[i] : 0; }
  std::string String() const;
};

struct ParseOptions {
  // A leading "v" ("v7.6.0").
  bool AllowV = false;
  // A pre-release written straight after the segments when it begins with a
  // letter ("7.6.0ubi8").
  bool AllowBarePreRelease = false;
};

// The parsed version, or a text naming what is wrong.
std::expected<Version, std::string> Parse(std::string_view text, ParseOptions opts = {});

std::strong_ordering Compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return Compare(a, b); }

}  // namespace ostrel::semver
