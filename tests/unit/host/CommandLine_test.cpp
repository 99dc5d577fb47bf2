/*
 * Tests how TServerCommandLine turns argument lists into its fields. Options are tried in a fixed
 * table order, and optional letters in each option's name may be left out. A value is written
 * straight after the option, and surrounding quotes are removed from it. Any argument that matches
 * no option sets the help flag. A final test pins the exact help lines that describe the same
 * forms.
 */
#include <gtest/gtest.h>

#include "foundation/KelvoServer.CommandLine.h"

// "-log0" matches the package option (-l with optional "oad") first, which takes "og0" as a
// package name, so logging keeps its default of on. "-g0" then switches logging off.
TEST(CommandLine, OptionsMatchInTableOrder) {
  // -log0 is taken by the package option (short form -l) before the logging option sees it.
  const TServerCommandLine a({"-log0", "-g0"});
  EXPECT_EQ(a.FPackages, std::vector<std::string>{"og0"});
  EXPECT_FALSE(a.FLogging);
  EXPECT_FALSE(a.FHelp);

  // "-silent" fully spells the silent option. It does not count as setup, because a flag must
  // match its whole word.
  const TServerCommandLine b({"-silent"});
  EXPECT_TRUE(b.FSilent);
  EXPECT_FALSE(b.FSetup);

  // "-s" is the shortest form of setup, and silent needs at least a trailing "t".
  const TServerCommandLine c({"-s"});
  EXPECT_TRUE(c.FSetup);
  EXPECT_FALSE(c.FSilent);

  // All three spellings start the server: the bracketed letters are optional, and the upper-case
  // form shows that case is ignored.
  for (const char* start : {"-start", "-r", "-START"}) {
    const TServerCommandLine d({start});
    EXPECT_TRUE(d.FAutoStart) << start;
    EXPECT_FALSE(d.FHelp) << start;
  }

  // The optional "load" may be followed by a quoted value. Quotes are removed, so a name can
  // contain a space. "-L" works like "-l".
  const TServerCommandLine e({"-lload\"pkg\"", "-l\"with space.so\"", "-Lsecond.so"});
  EXPECT_EQ(e.FPackages, (std::vector<std::string>{"pkg", "with space.so", "second.so"}));
}

TEST(CommandLine, ValuesFlagsAndHelp) {
  struct TCase {
    std::vector<std::string> FParams;
    std::function<bool(const TServerCommandLine&)> FCheck;
  };
  const TCase cases[] = {
      {{"-port8081"}, [](const auto& c) { return c.FPort == "8081" && !c.FHelp; }},
      {{"-p9"}, [](const auto& c) { return c.FPort == "9"; }},
      {{"-ini/etc/x.ini"}, [](const auto& c) { return c.FIniFile == "/etc/x.ini"; }},
      {{"-i\"a b.ini\""}, [](const auto& c) { return c.FIniFile == "a b.ini"; }},
      {{"-log1"}, [](const auto& c) { return c.FPackages == std::vector<std::string>{"og1"} && c.FLogging; }},
      {{"-gx"}, [](const auto& c) { return !c.FLogging; }},  // not a number reads as 0
      {{"-g1"}, [](const auto& c) { return c.FLogging; }},
      {{"-upgrade", "-u"}, [](const auto& c) { return c.FUpgrade && !c.FHelp; }},
      {{"-setupx"}, [](const auto& c) { return c.FHelp && !c.FSetup; }},  // a flag must match exactly
      {{"-l"}, [](const auto& c) { return c.FHelp && c.FPackages.empty(); }},  // an empty value is no match
      {{"-l\"\""}, [](const auto& c) { return c.FHelp && c.FPackages.empty(); }},
      {{"plain"}, [](const auto& c) { return c.FHelp; }},
      {{"-zzz"}, [](const auto& c) { return c.FHelp; }},
      {{"-h"}, [](const auto& c) { return c.FHelp; }},
      {{}, [](const auto& c) { return !c.FHelp && c.FLogging && c.FPackages.empty(); }},
  };
  // The arguments are joined only for the failure message.
  for (const auto& test : cases) {
    const TServerCommandLine line(test.FParams);
    std::string joined;
    for (const auto& p : test.FParams) joined += p + " ";
    EXPECT_TRUE(test.FCheck(line)) << joined;
  }
}

// The brackets in each line mark the letters that may be left out, matching the forms accepted
// above.
TEST(CommandLine, HelpText) {
  EXPECT_EQ(TServerCommandLine::GetHelp(),
            (std::vector<std::string>{"   -l[load]<package> - loads specified resource package",
                                      "   -i[ni]<ini file name> - loads specified INI file",
                                      "   -p[ort]<port> - specifies TCP/IP port to use",
                                      "   -[lo]g<1|0> - enables / disables log output",
                                      "   -s[etup] - runs initial setup mode",
                                      "   -u[pgrade] - runs version upgrade mode",
                                      "   -[sta]r[t] - starts server",
                                      "   -[silen]t - runs with minimal questions and outputs",
                                      "   -h[elp] - outputs this help"}));
}
