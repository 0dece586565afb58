#pragma once
// Quantities and the canonical text the API server writes for them (as a
// lone quantity, such as an emptyDir size limit, and inside a resource list,
// which the server rounds up to milli units), shared by the unit test and the
// test against the server.

namespace ostrel::quantity::testing {

struct CanonicalCase {
  const char* in;
  const char* canonical;     // ParseQuantity(in).String()
  const char* resourceList;  // after RoundUp(kResourceListScale), as requests and limits are stored
};

inline constexpr CanonicalCase kCanonicalCases[] = {
    {"0", "0", "0"},
    {"00", "0", "0"},
    {"0.0", "0", "0"},
    {"0Mi", "0", "0"},
    {"Ki", "0", "0"},
    {"0.5", "500m", "500m"},
    {"1.5", "1500m", "1500m"},
    {"100m", "100m", "100m"},
    {"1000m", "1", "1"},
    {"0.1", "100m", "100m"},
    {"1n", "1n", "1m"},
    {"0.1n", "1n", "1m"},
    {"1e-10", "1e-9", "1e-3"},
    {"1u", "1u", "1m"},
    {"1500u", "1500u", "2m"},
    {"4Gi", "4Gi", "4Gi"},
    {"512Mi", "512Mi", "512Mi"},
    {"1024Ki", "1Mi", "1Mi"},
    {"1536Mi", "1536Mi", "1536Mi"},
    {"1.5Gi", "1536Mi", "1536Mi"},
    {"0.5Ki", "512", "512"},
    {"1.25Ki", "1280", "1280"},
    {"1023Ki", "1023Ki", "1023Ki"},
    {"1024", "1024", "1024"},
    {"1000", "1k", "1k"},
    {"2G", "2G", "2G"},
    {"2000M", "2G", "2G"},
    {"2000000k", "2G", "2G"},
    {"1500M", "1500M", "1500M"},
    {"1e3", "1e3", "1e3"},
    {"1.5e3", "1500", "1500"},
    {"1E3", "1E3", "1E3"},
    {"12e6", "12e6", "12e6"},
    {"1e1000", "10e999", "10e999"},
    {"+5", "+5", "+5"},
    {"05", "05", "05"},
    {"1.Ki", "1.Ki", "1.Ki"},
    {"7Ei", "7Ei", "7Ei"},
    {"8Ei", "9223372036854775807", "9223372036854775807"},
    {"1000E", "1", "1"},
    {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
    {"123456789012345678901m", "123456789012345678901m", "123456789012345678901m"},
    {"1.000000001", "1.000000001", "1001m"},
    {"3.0000000001", "3000000001n", "3001m"},
};

}  // namespace ostrel::quantity::testing
