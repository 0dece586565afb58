/*
 * Parses version texts into numeric segments, pre-release parts and a build text, prints them back
 * and orders them. Parse takes the text apart from the outside in: an optional leading v, the
 * build after the plus sign, the release segments, then whatever remains as the pre-release.
 * Compare works on the parsed fields and does not look at the build, so versions that differ only
 * there are equal.
 */
#include "platform/semver/semver.h"

#include <algorithm>
#include <charconv>

namespace ostrel::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPreReleaseChar(char c) { return IsDigit(c) || IsLetter(c) || c == '-' || c == '~'; }
bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// Empty parts are kept, so "a..b" gives three parts and an empty text gives one empty part. Parse
// relies on this to reject "1.0-" and "1.0+".
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric parts compare as numbers, whatever their length.
std::strong_ordering CompareNumeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer number is the larger one, and at equal length text order
  // is number order. No conversion takes place, so long parts can't overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::string Version::String() const {
  std::string out;
  for (std::size_t i = 0; i < Segments.size(); ++i) out += (i ? "." : "") + std::to_string(Segments[i]);
  // The first part is always introduced by a dash, so "1.0rc1", accepted as a bare pre-release, is
  // written as "1.0-rc1".
  for (std::size_t i = 0; i < PreRelease.size(); ++i) out += (i ? "." : "-") + PreRelease[i];
  if (!Build.empty()) out += "+" + Build;
  return out;
}

std::expected<Version, std::string> Parse(std::string_view text, ParseOptions opts) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view s = text;
  if (opts.AllowV && !s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  // The build is cut off first because it may itself contain dashes and dots, which would
  // otherwise be read as part of the version before it.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (const auto& part : SplitDots(build))
      if (part.empty() || !std::all_of(part.begin(), part.end(), IsPreReleaseChar))
        return std::unexpected("invalid build part in version " + quoted);
    v.Build = std::string(build);
    s = s.substr(0, plus);
  }
  // The release segments run up to the first character that is neither a
  // digit nor a dot between digits.
  std::size_t end = 0;
  // A dot is taken only if a digit follows. In "1.2.x" the release is "1.2" and the remaining ".x"
  // is refused below.
  while (end < s.size() && (IsDigit(s[end]) || (s[end] == '.' && end + 1 < s.size() && IsDigit(s[end + 1]))))
    ++end;
  std::string_view release = s.substr(0, end), rest = s.substr(end);
  if (release.empty()) return std::unexpected("invalid version " + quoted + ": no numeric segment");
  for (const auto& seg : SplitDots(release)) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
    // Fails for a segment that doesn't fit 64 bits. Leading zeros are accepted but not kept: "01"
    // is stored as 1.
    if (ec != std::errc() || p != seg.data() + seg.size())
      return std::unexpected("invalid version " + quoted + ": segment " + seg + " out of range");
    v.Segments.push_back(n);
  }
  if (!rest.empty()) {
    std::string_view pre;
    if (rest.front() == '-') {
      pre = rest.substr(1);
    } else if (opts.AllowBarePreRelease && IsLetter(rest.front())) {
      pre = rest;
    } else {
      return std::unexpected("invalid version " + quoted + ": unexpected " + std::string(rest));
    }
    for (const auto& part : SplitDots(pre)) {
      if (part.empty() || !std::all_of(part.begin(), part.end(), IsPreReleaseChar))
        return std::unexpected("invalid pre-release in version " + quoted);
      v.PreRelease.push_back(part);
    }
  }
  return v;
}

std::strong_ordering Compare(const Version& a, const Version& b) {
  const std::size_t n = std::max(a.Segments.size(), b.Segments.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = a.Segment(i) <=> b.Segment(i); c != 0) return c;
  if (a.PreRelease.empty() || b.PreRelease.empty())
    return a.PreRelease.empty() <=> b.PreRelease.empty();  // a release above its pre-releases
  for (std::size_t i = 0; i < std::min(a.PreRelease.size(), b.PreRelease.size()); ++i) {
    const std::string &x = a.PreRelease[i], &y = b.PreRelease[i];
    const bool xn = AllDigits(x), yn = AllDigits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    // Parts made only of digits compare as numbers and rank below the others, so "rc.2" comes
    // before "rc.10". In "rc2" and "rc10" the digits belong to a text part, and there "rc10" comes
    // first.
    if (xn && yn) c = CompareNumeric(x, y);
    else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = x.compare(y) < 0 ? std::strong_ordering::less : x == y ? std::strong_ordering::equal : std::strong_ordering::greater;
    if (c != 0) return c;
  }
  // All shared parts are equal, so the version with more parts is the higher one: "1.0-rc" is
  // below "1.0-rc.1".
  return a.PreRelease.size() <=> b.PreRelease.size();
}

}  // namespace ostrel::semver
