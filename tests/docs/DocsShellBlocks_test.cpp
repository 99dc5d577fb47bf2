// Every shell block of the README and the guides runs as written, so that none can rot; and every
// guide runs after any other, as a reader who follows them in any order meets them.
//
// The documents run one after another, in a random order (its seed is printed; DOCS_ORDER_SEED
// repeats an order, DOCS_ONLY=README.md,docs/users.md runs some of them), in one copy of the
// checkout (symbolic links to the source, the build linked in as `build`, `docs` copied since a
// block may write pictures there). Each is one bash script of its tested shell blocks in order,
// under `set -eu`. What a document starts in the background stays running until all have run, as
// in a reader's terminals; the README's `make run` (not run by its own block, which also builds)
// serves from the start. `make` is the real Makefile on the built tree (`make run`, `make stop`,
// `make build-run`, `make tools`, `make formcast`: with nothing to build, as a reader's second
// run), and every port a document names (8080, 8081, ...) is a free loopback port of its own.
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
#include <random>
#include <regex>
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
    // The long build and the whole test suite; the test starts the README's `make run` itself.
    {"README.md", "make run     # installs what running needs, builds the module, serves it on http://127.0.0.1:8080/"},
    // Installs into the system and restarts the machine's Apache (DebPackage_test installs the
    // package and serves from it with an Apache of its own).
    {"README.md", "make deb                                          # prints deb: .../libapache2-mod-kelvoserver_4.1+git..._amd64.deb"},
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
      block.FLine = number;
      doc.FBlocks.push_back(block);
      open = &doc.FBlocks.back();
    } else if (line.rfind("    ", 0) == 0 && previous.empty()) {
      doc.FIndentedCode.push_back(number);
    }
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

// A document's tested shell blocks as one script, and the replies they show.
struct TDocumentScript {
  std::string FScript;
  std::vector<std::string> FExpected;
  std::set<std::string> FPorts;  // the ports (8080, ...) its blocks name
};

const std::regex kPortMention(R"((localhost:|127\.0\.0\.1:|PORT=)(80[0-9][0-9])\b)");

TDocumentScript ReadDocumentScript(const std::string& document) {
  const TMarkdown doc = ParseMarkdown(ReadTextFile(kSource + "/" + document));
  EXPECT_TRUE(doc.FIndentedCode.empty()) << document << ": an indented code block at line " << doc.FIndentedCode[0]
                                         << " escapes this test; fence it (```sh, ```ini, ...)";
  TDocumentScript result;
  for (const auto& block : doc.FBlocks) {
    EXPECT_FALSE(block.FLanguage.empty()) << document << ":" << block.FLine << ": a block without a language";
    if (!IsShell(block.FLanguage)) continue;
    const std::string first = block.FLines.empty() ? std::string() : block.FLines[0];
    const bool listed = kUntestedBlocks.count({document, first}) != 0;
    EXPECT_EQ(!block.FTested, listed) << document << ":" << block.FLine << " (" << first << "): "
                                      << (listed ? "listed as not run, but not fenced no-test"
                                                 : "fenced no-test, but not in this test's list of blocks not run");
    if (!block.FTested) continue;
    result.FScript += "# " + document + ":" + std::to_string(block.FLine) + "\n" + Join(block.FLines);
    for (const auto& line : block.FLines) {
      if (line.rfind("# => ", 0) == 0) result.FExpected.push_back(line.substr(5));
      for (std::sregex_iterator it(line.begin(), line.end(), kPortMention), end; it != end; ++it)
        result.FPorts.insert((*it)[2]);
    }
  }
  return result;
}

// `text` with every port the documents name replaced by the free port standing in for it.
std::string WithPorts(std::string text, const std::map<std::string, int>& ports) {
  for (const auto& [port, free] : ports)
    for (const char* prefix : {"localhost:", "127.0.0.1:", "PORT="})
      ReplaceAll(text, prefix + port, (std::string(prefix) == "localhost:" ? "127.0.0.1:" : prefix) + std::to_string(free));
  return text;
}

// The head of every document's script: `make` is the real Makefile on the built tree, with run
// directories taken relative to the checkout copy as a reader's would be.
std::string Prelude(const std::string& checkout, int default_port, int firebird_port) {
  return "set -eu\ncd '" + checkout + R"('
make() {
  local target=${1:-} run_dir=run port=)" + std::to_string(default_port) + R"(
  shift || true
  case "$target" in
    run|stop|build-run|tools|formcast) ;;
    *) echo "docs test: 'make $target' does not run here" >&2; return 1 ;;
  esac
  local settings=()
  for setting in "$@"; do
    case "$setting" in
      RUN_DIR=*) run_dir=${setting#RUN_DIR=} ;;
      PORT=*) port=${setting#PORT=} ;;
      *) settings+=("$setting") ;;
    esac
  done
  case "$run_dir" in /*) ;; *) run_dir=$PWD/$run_dir ;; esac
  FB_PORT=)" + std::to_string(firebird_port) + R"( command make --no-print-directory -C ')" + kSource +
         R"(' "$target" BUILD_DIR=')" + KELVO_BINARY_DIR + R"(' RUN_DIR="$run_dir" PORT="$port" "${settings[@]}"
}
)";
}

// Runs `script` as bash in a process group of its own, which is left running; the exit status.
struct TRun {
  int FStatus = -1;
  pid_t FGroup = -1;
  std::string FOut, FErr;
};
TRun RunScript(const TTempDir& temp, const std::string& name, const std::string& script, int seconds) {
  const std::string file = temp.File(name + ".sh");
  WriteTextFile(file, "ps -o pgid= -p $$ > '" + temp.File(name + ".pgid") + "'\n" + script);
  const std::string command = "setsid --wait timeout " + std::to_string(seconds) + " bash '" + file +
                              "' </dev/null >'" + temp.File(name + ".out") + "' 2>'" + temp.File(name + ".err") + "'";
  TRun run;
  run.FStatus = std::system(command.c_str());
  run.FGroup = static_cast<pid_t>(std::atoi(ReadTextFile(temp.File(name + ".pgid")).c_str()));
  run.FOut = ReadTextFile(temp.File(name + ".out"));
  run.FErr = ReadTextFile(temp.File(name + ".err"));
  return run;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

// Each document names ports of its own: none sends requests to a server another document
// started (the README's on 8080 among them), so none depends on another having run.
TEST(DocsShellBlocks, EachDocumentUsesPortsOfItsOwn) {
  std::map<std::string, std::string> owner;
  for (const auto& document : kDocuments)
    for (const auto& port : ReadDocumentScript(document).FPorts) {
      const auto [it, inserted] = owner.emplace(port, document);
      EXPECT_TRUE(inserted) << document << " and " << it->second << " both use port " << port;
    }
}

TEST(DocsShellBlocks, EveryDocumentRunsAsWrittenAfterAnyOther) {
  std::vector<std::string> order = kDocuments;
  if (const char* only = std::getenv("DOCS_ONLY")) order = Split(only, ',');
  const char* seed_text = std::getenv("DOCS_ORDER_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::string order_text;
  for (const auto& document : order) order_text += (order_text.empty() ? "" : ", ") + document;
  std::cout << "documents in the order of seed " << seed << " (DOCS_ORDER_SEED=" << seed << " repeats it): " << order_text
            << std::endl;

  std::map<std::string, TDocumentScript> scripts;
  std::map<std::string, int> ports;
  std::set<int> taken;
  auto free_port = [&] {
    int port = FreeLoopbackPort();
    while (taken.count(port)) port = FreeLoopbackPort();
    taken.insert(port);
    return port;
  };
  for (const auto& document : kDocuments) {
    scripts[document] = ReadDocumentScript(document);
    for (const auto& port : scripts[document].FPorts)
      if (!ports.count(port)) ports[port] = free_port();
  }
  if (!ports.count("8080")) ports["8080"] = free_port();
  const int firebird_port = free_port();

  TTempDir temp;
  const std::string checkout = temp.File("checkout");
  fs::create_directories(checkout);
  MakeCheckoutCopy(checkout);
  const std::string prelude = Prelude(checkout, ports["8080"], firebird_port);
  std::vector<pid_t> groups;

  // The README's `make run`, as its reader leaves it serving in a first terminal.
  const TRun readme_server = RunScript(temp, "readme-server", prelude + WithPorts(R"(
mkdir -p run
make run > run/make-run.log 2>&1 &
scripts/wait-for-run.sh $! run/make-run.log
)", ports), 300);
  groups.push_back(readme_server.FGroup);
  EXPECT_TRUE(WIFEXITED(readme_server.FStatus) && WEXITSTATUS(readme_server.FStatus) == 0)
      << "the README's make run did not serve:\n" << readme_server.FOut << readme_server.FErr;

  int number = 0;
  for (const auto& document : order) {
    ASSERT_TRUE(scripts.count(document)) << document << " is not one of the documents";
    const TDocumentScript& doc = scripts[document];
    if (doc.FScript.empty()) continue;
    const TRun run = RunScript(temp, "document-" + std::to_string(++number), prelude + WithPorts(doc.FScript, ports), 300);
    groups.push_back(run.FGroup);
    const bool ran = WIFEXITED(run.FStatus) && WEXITSTATUS(run.FStatus) == 0;
    EXPECT_TRUE(ran) << document << " (number " << number << " of the order above): the blocks stopped (status "
                     << run.FStatus << ")\n--- stderr\n" << run.FErr << "\n--- stdout\n" << run.FOut;
    if (!ran) continue;
    std::vector<std::string> expected = doc.FExpected;
    for (auto& line : expected) line = WithPorts(line, ports);
    EXPECT_EQ(UnmatchedReply(expected, run.FOut), "")
        << document << " (number " << number << "): a reply shown is not what the server answered; the blocks printed:\n"
        << run.FOut;
  }
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) StopProcessGroup(*group);
}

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

// The parts of the runner that decide what counts: the fences, the ports, the reply check.
TEST(DocsShellBlocksList, RunnerReadsMarkdownAndRepliesAsMeant) {
  const TMarkdown doc = ParseMarkdown(
      "Text\n\n```sh\necho a\n```\n\n```sh no-test\nmake install\n```\n\n"
      "```ini\n[Server.Sessions]\nLifetime=1\n```\n\n    indented code\n");
  ASSERT_EQ(doc.FBlocks.size(), 3u);
  EXPECT_TRUE(doc.FBlocks[0].FTested);
  EXPECT_EQ(doc.FBlocks[0].FLines, std::vector<std::string>{"echo a"});
  EXPECT_FALSE(doc.FBlocks[1].FTested);
  EXPECT_EQ(doc.FBlocks[2].FLanguage, "ini");
  EXPECT_EQ(doc.FIndentedCode, std::vector<int>{16});

  // Every port a document names becomes its stand-in, wherever the document names it.
  EXPECT_EQ(WithPorts("make run PORT=8081 &\ncurl localhost:8081/x http://127.0.0.1:8080/ 18081",
                      {{"8080", 40000}, {"8081", 40001}}),
            "make run PORT=40001 &\ncurl 127.0.0.1:40001/x http://127.0.0.1:40000/ 18081");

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
