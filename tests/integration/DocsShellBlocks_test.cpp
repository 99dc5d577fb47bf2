// Every shell block of the README and the guides runs as written, so that none can rot.
//
// Each Markdown file is one bash script: its tested shell blocks in order, run in a copy of the
// checkout (symbolic links to the source, the build linked in as `build`, `docs` copied since a
// block may write pictures there) under `set -eu`. `make run` is the real scripts/run.sh on the
// built tree (the build itself is left out: the test runs while the tree is built), on free
// loopback ports instead of 8080 and 8090. A file none of whose tested blocks starts `make run`
// gets one started first, configured with the ini blocks the file marks with
// `<!-- docs-test: server configuration -->`.
//
// The replies a block shows on lines `# => ...` are checked in order against what the script
// printed (`...` stands for any text). A block that cannot run here is fenced ```sh no-test; the
// test names each such block below, so that skipping one is a decision visible in two places.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "KelvoServerTestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = KELVO_SOURCE_DIR;

// The Markdown files whose shell blocks run, README first; a guide added to docs/ must be
// added here (DocsShellBlocks.EveryGuideIsListed fails otherwise).
const std::vector<std::string> kDocuments = {
    "README.md",           "docs/users.md",      "docs/security.md", "docs/groups.md",
    "docs/push.md",        "docs/edge-modules.md", "docs/public-paths.md", "docs/packages.md",
    "docs/deployment.md",  "docs/configuration.md", "docs/formcast.md",  "docs/benchmarks.md",
};

// The shell blocks that are not run, by file and first line, and why.
const std::set<std::pair<std::string, std::string>> kUntestedBlocks = {
    // The long build and the whole test suite; the test's own server stands in for `make run`.
    {"README.md", "make run     # installs what running needs, builds the module, serves it on http://127.0.0.1:8080/"},
    // Installs into the system and restarts the machine's Apache.
    {"docs/deployment.md", "make install"},
    // Opens a window and waits for it to be closed.
    {"docs/formcast.md", "build/bin/formcast --preview samples/forms/login.txt"},
    // Two terminals and a person at the window.
    {"docs/formcast.md", "cp samples/forms/login.txt /tmp/myform.txt"},
    // Measurements, minutes long, that want the machine to themselves.
    {"docs/benchmarks.md", "make bench                                   # HTTP scenarios with wrk; ROUNDS=, DURATION=, CONNECTIONS=, THREADS=, POOL="},
};

struct TBlock {
  std::string FLanguage;
  bool FTested = true;
  bool FServerConfiguration = false;  // an ini block the test configures its server with
  int FLine = 0;
  std::vector<std::string> FLines;
};

bool IsShell(const std::string& language) {
  return language == "sh" || language == "bash" || language == "shell";
}

// The fenced blocks of a Markdown text, and the places where an indented code block would hide
// a command from this test.
struct TMarkdown {
  std::vector<TBlock> FBlocks;
  std::vector<int> FIndentedCode;
};

TMarkdown ParseMarkdown(const std::string& text) {
  TMarkdown doc;
  std::istringstream in(text);
  std::string line, previous;
  bool server_configuration_next = false;
  TBlock* open = nullptr;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (open) {
      if (line.rfind("```", 0) == 0) open = nullptr;
      else open->FLines.push_back(line);
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      TBlock block;
      std::istringstream info(line.substr(3));
      info >> block.FLanguage;
      for (std::string word; info >> word;)
        if (word == "no-test") block.FTested = false;
      block.FServerConfiguration = server_configuration_next;
      block.FLine = number;
      doc.FBlocks.push_back(block);
      open = &doc.FBlocks.back();
    } else if (line.rfind("    ", 0) == 0 && previous.empty()) {
      doc.FIndentedCode.push_back(number);
    }
    if (!line.empty()) server_configuration_next = line == "<!-- docs-test: server configuration -->";
    previous = line;
  }
  return doc;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The ini text with `block`'s sections merged in: lines of a section the text has go right
// below its header (the reader takes the first section of a name only), others are appended.
std::string MergeIni(std::string ini, const std::vector<std::string>& block) {
  std::string section;
  std::map<std::string, std::vector<std::string>> lines;
  std::vector<std::string> order;
  for (const auto& line : block) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line;
      order.push_back(section);
    } else if (!line.empty()) {
      lines[section].push_back(line);
    }
  }
  for (const auto& name : order) {
    const size_t header = ini.find("\n" + name + "\n");
    if (header == std::string::npos) {
      ini += "\n" + name + "\n" + Join(lines[name]);
    } else {
      ini.insert(header + name.size() + 2, Join(lines[name]));
    }
  }
  return ini;
}

// The first of `expected` (the lines of `# => ` comments, `...` standing for any text on one
// line) that does not occur in `output` after the ones before it; empty when all do.
std::string UnmatchedReply(const std::vector<std::string>& expected, const std::string& output) {
  size_t cursor = 0;
  for (const auto& pattern : expected) {
    size_t at = cursor, start = std::string::npos;
    for (size_t from = 0; from <= pattern.size(); from += 3) {
      size_t dots = pattern.find("...", from);
      if (dots == std::string::npos) dots = pattern.size();
      const std::string piece = pattern.substr(from, dots - from);
      from = dots;
      if (piece.empty()) continue;
      const size_t hit = output.find(piece, at);
      const bool same_line = start == std::string::npos || output.find('\n', start) >= hit;
      if (hit == std::string::npos || !same_line) return pattern;
      if (start == std::string::npos) start = hit;
      at = hit + piece.size();
    }
    cursor = at;
  }
  return {};
}

// A copy of the checkout to run a document's blocks in: what they create stays in it.
void MakeCheckoutCopy(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(kSource)) {
    const std::string name = entry.path().filename();
    if (name == "build" || name == "docs" || name.rfind("run", 0) == 0 || name == ".git") continue;
    fs::create_symlink(entry.path(), dir + "/" + name);
  }
  fs::copy(kSource + "/docs", dir + "/docs", fs::copy_options::recursive);
  fs::create_symlink(KELVO_BINARY_DIR, dir + "/build");
  // Apache's children (www-data) go through this directory to the run directory.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// Stops what the blocks left running (make run, gateways, hosts): their whole process group.
void StopProcessGroup(pid_t group) {
  if (group <= 1) return;
  ::kill(-group, SIGTERM);
  for (int i = 0; i < 100 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-group, SIGKILL);
}

class DocsShellBlocks : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(DocsShellBlocks, RunAsWritten) {
  const std::string document = GetParam();
  const TMarkdown doc = ParseMarkdown(ReadTextFile(kSource + "/" + document));
  EXPECT_TRUE(doc.FIndentedCode.empty()) << document << ": an indented code block at line " << doc.FIndentedCode[0]
                                         << " escapes this test; fence it (```sh, ```ini, ...)";

  std::string script;
  std::vector<std::string> expected;
  std::vector<std::string> server_ini_blocks;
  bool starts_make_run = false;
  for (const auto& block : doc.FBlocks) {
    EXPECT_FALSE(block.FLanguage.empty()) << document << ":" << block.FLine << ": a block without a language";
    if (block.FServerConfiguration) {
      EXPECT_EQ(block.FLanguage, "ini") << document << ":" << block.FLine;
      server_ini_blocks.push_back(Join(block.FLines));
    }
    if (!IsShell(block.FLanguage)) continue;
    const std::string first = block.FLines.empty() ? std::string() : block.FLines[0];
    const bool listed = kUntestedBlocks.count({document, first}) != 0;
    EXPECT_EQ(!block.FTested, listed) << document << ":" << block.FLine << " (" << first << "): "
                                      << (listed ? "listed as not run, but not fenced no-test"
                                                 : "fenced no-test, but not in this test's list of blocks not run");
    if (!block.FTested) continue;
    script += "# " + document + ":" + std::to_string(block.FLine) + "\n" + Join(block.FLines);
    for (const auto& line : block.FLines) {
      if (line.rfind("# => ", 0) == 0) expected.push_back(line.substr(5));
      if (line.rfind("make run", 0) == 0) starts_make_run = true;
    }
  }
  if (script.empty()) GTEST_SKIP() << document << " has no shell block to run";

  TTempDir temp;
  const std::string checkout = temp.File("checkout");
  fs::create_directories(checkout);
  MakeCheckoutCopy(checkout);
  const int port = FreeLoopbackPort(), second_port = FreeLoopbackPort(), firebird_port = FreeLoopbackPort();

  std::string prelude = "set -eu\ncd '" + checkout + "'\n";
  // make run without the build: the run script that `make run` ends in, on the test's ports.
  prelude += R"(make() {
  [ "${1:-}" = run ] || { echo "docs test: only 'make run' runs here, not 'make $*'" >&2; return 1; }
  shift
  local port=)" + std::to_string(port) + R"( db=embedded run_dir=run
  for setting in "$@"; do
    case "$setting" in
      PORT=8090) port=)" + std::to_string(second_port) + R"( ;;
      PORT=8080) ;;
      DB=*) db=${setting#DB=} ;;
      RUN_DIR=*) run_dir=${setting#RUN_DIR=} ;;
      *) echo "docs test: make run $setting is not known here" >&2; return 1 ;;
    esac
  done
  (cd ')" + checkout + R"(' && PORT=$port RUN_DIR=$run_dir DB=$db FB_PORT=)" + std::to_string(firebird_port) +
             R"( BUILD_DIR=')" + KELVO_BINARY_DIR + R"(' exec setpriv --pdeathsig TERM ./scripts/run.sh)
}
)";
  if (!starts_make_run) {
    fs::create_directories(checkout + "/run");
    if (!server_ini_blocks.empty()) {
      std::string ini = ReadTextFile(kSource + "/scripts/kelvoserver.ini.default");
      ReplaceAll(ini, "@SWAGGER_FILES@", std::string(KELVO_BINARY_DIR) + "/swagger-ui");
      for (const auto& block : server_ini_blocks) {
        std::vector<std::string> lines;
        std::istringstream in(block);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ini = MergeIni(ini, lines);
      }
      WriteTextFile(checkout + "/run/kelvoserver.ini", ini);
    }
    prelude += "make run > run/make-run.log 2>&1 &\n"
               "until curl -s -o /dev/null 127.0.0.1:8080/version; do sleep 0.5; done\n";
  }
  script = prelude + script;
  for (const char* host : {"localhost:", "127.0.0.1:"}) {
    ReplaceAll(script, std::string(host) + "8080", "127.0.0.1:" + std::to_string(port));
    ReplaceAll(script, std::string(host) + "8090", "127.0.0.1:" + std::to_string(second_port));
  }
  for (auto& line : expected) {
    ReplaceAll(line, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(port));
    ReplaceAll(line, "127.0.0.1:8090", "127.0.0.1:" + std::to_string(second_port));
  }

  WriteTextFile(temp.File("blocks.sh"), "ps -o pgid= -p $$ > '" + temp.File("pgid") + "'\n" + script);
  const std::string command = "setsid --wait timeout 270 bash '" + temp.File("blocks.sh") + "' </dev/null >'" +
                              temp.File("out") + "' 2>'" + temp.File("err") + "'";
  const int status = std::system(command.c_str());
  StopProcessGroup(static_cast<pid_t>(std::atoi(ReadTextFile(temp.File("pgid")).c_str())));
  const std::string out = ReadTextFile(temp.File("out"));
  const std::string log = fs::exists(checkout + "/run/logs/error.log") ? ReadTextFile(checkout + "/run/logs/error.log") : "";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << document << ": the blocks stopped (status " << status << ")\n--- stderr\n"
      << ReadTextFile(temp.File("err")) << "\n--- stdout\n" << out << "\n--- Apache's error log\n" << log;
  EXPECT_EQ(UnmatchedReply(expected, out), "") << document << ": a reply shown is not what the server answered; "
                                                << "the blocks printed:\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Documents, DocsShellBlocks, ::testing::ValuesIn(kDocuments),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = fs::path(info.param).stem();
                           name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }),
                                      name.end());
                           return name;
                         });

// The list above is the guides on disk: a new guide cannot go untested by being left out.
TEST(DocsShellBlocksList, EveryGuideIsListed) {
  std::set<std::string> on_disk = {"README.md"};
  for (const auto& entry : fs::directory_iterator(kSource + "/docs"))
    if (entry.path().extension() == ".md") on_disk.insert("docs/" + entry.path().filename().string());
  EXPECT_EQ(on_disk, std::set<std::string>(kDocuments.begin(), kDocuments.end()));
}

// The blocks fenced no-test are exactly the ones listed above, and the test says how many of all
// there are.
TEST(DocsShellBlocksList, BlocksNotRunAreTheListedOnes) {
  std::set<std::pair<std::string, std::string>> untested;
  int shell_blocks = 0;
  for (const auto& document : kDocuments)
    for (const auto& block : ParseMarkdown(ReadTextFile(kSource + "/" + document)).FBlocks) {
      if (!IsShell(block.FLanguage)) continue;
      ++shell_blocks;
      if (!block.FTested) untested.insert({document, block.FLines.empty() ? std::string() : block.FLines[0]});
    }
  EXPECT_EQ(untested, kUntestedBlocks);
  std::cout << shell_blocks << " shell blocks in the README and the guides; " << shell_blocks - untested.size()
            << " run, " << untested.size() << " not run:\n";
  for (const auto& [document, first_line] : untested) std::cout << "  " << document << ": " << first_line << "\n";
}

// The parts of the runner that decide what counts: the fences, the markers, the reply check.
TEST(DocsShellBlocksList, RunnerReadsMarkdownAndRepliesAsMeant) {
  const TMarkdown doc = ParseMarkdown(
      "Text\n\n```sh\necho a\n```\n\n```sh no-test\nmake install\n```\n\n<!-- docs-test: server configuration -->\n"
      "```ini\n[Server.Sessions]\nLifetime=1\n```\n\n    indented code\n");
  ASSERT_EQ(doc.FBlocks.size(), 3u);
  EXPECT_TRUE(doc.FBlocks[0].FTested);
  EXPECT_EQ(doc.FBlocks[0].FLines, std::vector<std::string>{"echo a"});
  EXPECT_FALSE(doc.FBlocks[1].FTested);
  EXPECT_FALSE(doc.FBlocks[1].FServerConfiguration);
  EXPECT_TRUE(doc.FBlocks[2].FServerConfiguration);
  EXPECT_EQ(doc.FIndentedCode, std::vector<int>{17});

  EXPECT_EQ(MergeIni("[Data]\nDatabase=x\n\n[Server.Redirect]\n\n[Server.Packages]\n",
                     {"[Server.Redirect]", "Version={}", "", "[Server.Sessions]", "Lifetime=1"}),
            "[Data]\nDatabase=x\n\n[Server.Redirect]\nVersion={}\n\n[Server.Packages]\n\n[Server.Sessions]\nLifetime=1\n");

  const std::string out = "{\"a\":1,\"b\":\"x\"}\n204\n404\n";
  struct TCase {
    std::vector<std::string> Shown;
    std::string Unmatched;
  } cases[] = {
      {{"{\"a\":...,\"b\":\"x\"}", "204", "404"}, ""},
      {{"...\"b\":...", "404"}, ""},
      {{"404", "204"}, "204"},                 // in order only
      {{"{\"a\":...204"}, "{\"a\":...204"},   // the parts of one reply on one line
      {{"{\"a\":2...}"}, "{\"a\":2...}"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnmatchedReply(c.Shown, out), c.Unmatched) << c.Shown[0];
}
