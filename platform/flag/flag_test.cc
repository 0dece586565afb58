#include "platform/flag/flag.h"

#include <gtest/gtest.h>

namespace ostrel::flag {
namespace {

struct Flags {
  FlagSet fs{"manager"};
  std::string* addr = fs.String("metrics-addr", ":7778", "The address the metric endpoint binds to.");
  bool* debug = fs.Bool("debug", true, "Enable debugging");
  bool* fips = fs.Bool("fipsmode", false, "Enable FIPS only TLS Ciphers");
  std::string* ns = fs.String("namespaces", "", "List of comma separated namespaces to watch, \"\" for all");
};

TEST(FlagSet, ParsesAsGoDoes) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string addr;
    bool debug;
    bool fips;
    std::string error;
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, ":7778", true, false, ""},
      {{"--metrics-addr", "0"}, FlagSet::Outcome::Ok, "0", true, false, ""},
      {{"-metrics-addr=:9"}, FlagSet::Outcome::Ok, ":9", true, false, ""},
      {{"-debug=false", "-fipsmode"}, FlagSet::Outcome::Ok, ":7778", false, true, ""},
      // A boolean takes no separate value: "false" ends the flags.
      {{"-debug", "false", "-fipsmode"}, FlagSet::Outcome::Ok, ":7778", true, false, ""},
      {{"--", "-fipsmode"}, FlagSet::Outcome::Ok, ":7778", true, false, ""},
      {{"-h"}, FlagSet::Outcome::Help, ":7778", true, false, ""},
      {{"--help"}, FlagSet::Outcome::Help, ":7778", true, false, ""},
      {{"-nope"}, FlagSet::Outcome::Error, ":7778", true, false, "flag provided but not defined: -nope"},
      {{"-debug=maybe"}, FlagSet::Outcome::Error, ":7778", true, false,
       "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-metrics-addr"}, FlagSet::Outcome::Error, ":7778", true, false, "flag needs an argument: -metrics-addr"},
      {{"---x"}, FlagSet::Outcome::Error, ":7778", true, false, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.fs.Parse(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.outcome, c.outcome) << name;
    EXPECT_EQ(r.error, c.error) << name;
    EXPECT_EQ(*f.addr, c.addr) << name;
    EXPECT_EQ(*f.debug, c.debug) << name;
    EXPECT_EQ(*f.fips, c.fips) << name;
  }
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of manager:\n"
            "  -debug\n    \tEnable debugging (default true)\n"
            "  -fipsmode\n    \tEnable FIPS only TLS Ciphers\n"
            "  -metrics-addr string\n    \tThe address the metric endpoint binds to. (default \":7778\")\n"
            "  -namespaces string\n    \tList of comma separated namespaces to watch, \"\" for all\n");
}

}  // namespace
}  // namespace ostrel::flag
