// Formcast's cost for hostile form streams: for each stream of the table, the time to load it
// into the preview window and paint it, and the peak memory of the process that did so (each
// stream runs in a fresh child process, so one's peak does not hide another's).
//
//   build/bin/formcast_hostile_bench            the whole table
//
// Targets: every stream under 0.5 s and 300 MB peak; 2,000 tabs under 0.2 s. The last three rows
// are streams of at most 10 KB declaring the largest window there is. Each runs on Qt's offscreen platform, whose screen (800x800) bounds the
// preview window as a real screen does.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FormText.h"
#include "PreviewFormUnit.h"
#include "Regs.h"

namespace {

std::string Panels(int depth, const std::string& size, const char* opacity) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "object P" + std::to_string(i) + ": TPanel\n Size.Width = " + size + "\n Size.Height = " + size +
            "\n Opacity = " + opacity + "\n";
  for (int i = 0; i < depth; ++i) text += "end\n";
  return text;
}

// `count` panels side by side, each `size` x `size` at `opacity`, all over each other.
std::string Siblings(int count, const std::string& size, const char* opacity) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "object S" + std::to_string(i) + ": TPanel\n Size.Width = " + size + "\n Size.Height = " + size +
            "\n Opacity = " + opacity + "\nend\n";
  return text;
}

std::string Form(const std::string& body, const std::string& extra = {}) {
  return "object F: TForm\n ClientWidth = 640\n ClientHeight = 480\n" + extra + body + "end\n";
}

std::string Tabs(int count) {
  std::string text = "object T: TTabControl\n Align = Client\n";
  for (int i = 0; i < count; ++i) text += "object Tab" + std::to_string(i) + ": TTabItem\n Text = 'Tab " + std::to_string(i) + "'\nend\n";
  return text + "end\n";
}

// `count` half-transparent labels of `size` x `size` at Y = `y`, spread far along X.
std::string FarLabels(int count, const std::string& y, const std::string& size) {
  std::string text;
  for (long long i = 0; i < count; ++i)
    text += "object L" + std::to_string(i) + ": TLabel\n Position.X = " + std::to_string(i * 1000003 % 2000000000) +
            "\n Position.Y = " + y + "\n Size.Width = " + size + "\n Size.Height = " + size +
            "\n Text = 'x'\n Opacity = 0.5\nend\n";
  return text;
}

const std::string kLargestClientArea = " ClientWidth = 4096\n ClientHeight = 4096\n";

struct TCase {
  const char* FName;
  std::function<std::string()> FText;
  double FTargetSeconds;
  // Loaded once before the timed load, so that the timed one replaces a form of its own kind, as
  // each edit in the IDE does.
  bool FReplaces = false;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"2 nested 20000x20000 panels, opacity 0.5", [] { return Form(Panels(2, "20000", "0.5")); }, 0.5},
      {"3 nested 20000x20000 panels, opacity 0.5", [] { return Form(Panels(3, "20000", "0.5")); }, 0.5},
      {"60 nested 1e9 x 1e9 panels, opacity 0.5", [] { return Form(Panels(60, "1000000000", "0.5")); }, 0.5},
      {"form 1e9 x 1e9, 1e9 px font", [] {
         return Form("object L: TLabel\n Align = Client\n Text = 'big'\n TextSettings.Font.Size = 1e9\nend\n",
                     " ClientWidth = 1000000000\n ClientHeight = 1000000000\n");
       }, 0.5},
      {"1,000 labels 1e6 wide at far positions, opacity 0.5", [] { return Form(FarLabels(1000, "-100000", "1000000")); }, 0.5},
      {"3,990 labels 1e12 wide at Y = -1e300, opacity 0.5", [] { return Form(FarLabels(3990, "-1e300", "1e12")); }, 0.5},
      {"250 tabs", [] { return Form(Tabs(250)); }, 0.2},
      {"2,000 tabs", [] { return Form(Tabs(2000)); }, 0.2},
      {"3,990 tabs", [] { return Form(Tabs(3990)); }, 0.5},
      {"2,000 tabs replacing 2,000 tabs", [] { return Form(Tabs(2000)); }, 0.2, true},
      // The window itself as large as the preview makes one, from a stream of a few bytes.
      {"4096x4096 client area, nothing in it", [] { return Form("", kLargestClientArea); }, 0.5},
      {"16 nested 4096x4096 panels, opacity 0.5, in a 4096x4096 form",
       [] { return Form(Panels(16, "4096", "0.5"), kLargestClientArea); }, 0.5},
      {"40 side-by-side 4096x4096 panels, opacity 0.5, in a 4096x4096 form",
       [] { return Form(Siblings(40, "4096", "0.5"), kLargestClientArea); }, 0.5},
  };
  return cases;
}

// In the child: loads and paints one stream, prints the seconds it took.
int RunCase(const TCase& c, int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  RegisterPreviewClasses();
  const std::string stream = FormFileToStream(c.FText());
  TPreviewForm preview;
  if (c.FReplaces) {
    LoadFormStream(preview, stream);
    QCoreApplication::processEvents();
  }
  QElapsedTimer timer;
  timer.start();
  const TLoadResult result = LoadFormStream(preview, stream);
  QCoreApplication::processEvents();
  const QImage picture = preview.grab().toImage();
  const double seconds = timer.nsecsElapsed() / 1e9;
  std::printf("%.4f %d %d %d %zu\n", seconds, result.FLoaded ? 1 : 0, picture.width(), picture.height(), stream.size());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("| stream | bytes | load and paint (s) | peak memory (MB) | window | target |\n|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  bool all_met = true;
  // FORMCAST_BENCH_ONLY=N runs the table's Nth stream alone (counting from 0).
  const int only = qEnvironmentVariableIsSet("FORMCAST_BENCH_ONLY") ? qEnvironmentVariableIntValue("FORMCAST_BENCH_ONLY") : -1;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const TCase& c = Cases()[i];
    if (only >= 0 && static_cast<size_t>(only) != i) continue;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      close(pipe_fds[0]);
      std::_Exit(RunCase(c, argc, argv));
    }
    close(pipe_fds[1]);
    char buffer[256] = {};
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer - 1);
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage = {};
    wait4(child, &status, 0, &usage);
    double seconds = -1;
    int loaded = 0, width = 0, height = 0;
    size_t bytes = 0;
    if (got <= 0 || std::sscanf(buffer, "%lf %d %d %d %zu", &seconds, &loaded, &width, &height, &bytes) != 5) {
      std::printf("| %s | - | failed (status %d) | - | - | - |\n", c.FName, status);
      all_met = false;
      continue;
    }
    const double peak_mb = usage.ru_maxrss / 1024.0;
    const bool met = seconds < c.FTargetSeconds && peak_mb < 300;
    all_met = all_met && met;
    std::printf("| %s | %zu | %.3f | %.0f | %dx%d%s | %s (< %.1f s, < 300 MB) |\n", c.FName, bytes, seconds, peak_mb, width,
                height, loaded ? "" : ", refused", met ? "met" : "MISSED", c.FTargetSeconds);
    std::fflush(stdout);
  }
  return all_met ? 0 : 1;
}
