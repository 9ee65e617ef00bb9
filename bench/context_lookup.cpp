// The context bar's lookup of a thread's token figures (read_thread_context) on 10,000 rollout
// files in date folders (about 370 MB), against what `find` needs to locate the same file:
//   known id:  find sessions -name '*<id>*'
//   empty id:  find sessions -type f -printf '%T@ %p\n' | sort -n | tail -1, then reading that
//              file's last MiB
//   repeated:  the same empty-id request again with nothing changed, against the first one.
// Before each first request a file in the sessions folder is touched, as Codex's writes to an
// open rollout change it all the time: the lookup reads that file's time again. The known id is
// also looked up after a new file appeared in a date folder, which makes the lookup walk the
// folders anew (ratio.known_id_after_new_file).
#include "conversations/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 10000;
constexpr int kRounds = 15;

std::string uuid_for(int n, std::mt19937_64& random) {
  char text[40];
  std::uint64_t a = random(), b = random();
  std::snprintf(text, sizeof text, "%08x-%04x-7%03x-8%03x-%012llx", static_cast<unsigned>(n),
                static_cast<unsigned>(a & 0xffff), static_cast<unsigned>((a >> 16) & 0xfff),
                static_cast<unsigned>((a >> 28) & 0xfff),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

std::string token_count_line(long long used, long long window) {
  return R"({"timestamp":"2026-03-02T09:15:05.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
         std::to_string(used) + R"(},"last_token_usage":{"total_tokens":)" + std::to_string(used) +
         R"(},"model_context_window":)" + std::to_string(window) + "}}}\n";
}

struct DataSet {
  fs::path root;
  fs::path codex;
  fs::path marker;
  std::string known_id;
  std::uint64_t bytes = 0;
  int folders = 0;
};

DataSet make_data_set() {
  DataSet d;
  char pattern[] = "/tmp/velmora-bench-context.XXXXXX";
  d.root = ::mkdtemp(pattern);
  d.codex = d.root / ".codex";
  fs::path sessions = d.codex / "sessions";
  std::mt19937_64 random(42);
  std::string filler_line =
      R"({"timestamp":"2026-03-02T09:15:05.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
      std::string(900, 'x') + "\"}]}}\n";
  auto now = std::chrono::system_clock::now();
  std::set<std::string> days;
  for (int i = 0; i < kFiles; ++i) {
    // Spread over a year: file i is i * 52 minutes old, so the date folders fill in order.
    auto age = std::chrono::minutes(52LL * i);
    std::time_t when = std::chrono::system_clock::to_time_t(now - age);
    std::tm local{};
    ::localtime_r(&when, &local);
    char day[16], stamp[32];
    std::strftime(day, sizeof day, "%Y/%m/%d", &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
    days.insert(day);
    std::string id = uuid_for(i, random);
    if (i == kFiles / 3)
      d.known_id = id;
    fs::path folder = sessions / day;
    fs::create_directories(folder);
    fs::path file = folder / ("rollout-" + std::string(stamp) + "-" + id + ".jsonl");
    std::string text =
        R"({"timestamp":"2026-03-02T09:15:04.000Z","type":"session_meta","payload":{"id":")" + id +
        "\"}}\n";
    int lines = 10 + static_cast<int>(random() % 60);  // about 37 KB on average
    for (int l = 0; l < lines; ++l) {
      text += filler_line;
      if (l % 8 == 7)
        text += token_count_line(1000 + l * 100, 272000);
    }
    text += token_count_line(5000 + i, 272000);
    std::ofstream(file, std::ios::binary) << text;
    d.bytes += text.size();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  d.folders = static_cast<int>(days.size());
  d.marker = sessions / ".bench-marker";
  std::ofstream(d.marker) << "x";
  return d;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double time_it(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return milliseconds(Clock::now() - start);
}

struct Stats {
  double median, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void print(const char* what, const std::vector<double>& v) {
  auto s = stats(v);
  std::printf("%-34s median %9.3f ms  min %9.3f  max %9.3f\n", what, s.median, s.min, s.max);
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
}

// Any change in the folders: the next lookup walks them again.
void touch(const fs::path& file) {
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
}

}  // namespace

int main() {
  auto generated = Clock::now();
  DataSet d = make_data_set();
  std::printf("data set: %d files, %.1f MB in %d date folders (made in %.1f s)\n", kFiles,
              static_cast<double>(d.bytes) / 1e6, d.folders,
              milliseconds(Clock::now() - generated) / 1000.0);
  std::string sessions = (d.codex / "sessions").string();
  std::string find_known = "find '" + sessions + "' -name '*" + d.known_id + "*' > /dev/null";
  std::string find_newest = "f=$(find '" + sessions +
                            "' -type f -printf '%T@ %p\\n' | sort -n | tail -1 | cut -d' ' -f2-);"
                            " tail -c 1048576 \"$f\" > /dev/null";

  // Check that both sides find what they should.
  auto known = velmora::read_thread_context(d.codex, d.known_id);
  auto newest = velmora::read_thread_context(d.codex, "");
  std::printf("known id answer: %s\nempty id answer: %s\n", known.dump().c_str(),
              newest.dump().c_str());

  std::vector<double> ours_known, ref_known, ours_empty, ref_empty, ours_repeat, ours_walk;
  for (int round = 0; round < kRounds; ++round) {
    ref_known.push_back(time_it([&] { run_shell(find_known); }));
    touch(d.marker);
    ours_known.push_back(time_it([&] { velmora::read_thread_context(d.codex, d.known_id); }));
    std::ofstream(d.marker.parent_path() / (".bench-new-" + std::to_string(round))) << "x";
    ours_walk.push_back(time_it([&] { velmora::read_thread_context(d.codex, d.known_id); }));
    ref_empty.push_back(time_it([&] { run_shell(find_newest); }));
    touch(d.marker);
    ours_empty.push_back(time_it([&] { velmora::read_thread_context(d.codex, ""); }));
    // The context bar asks again 1.6 s later; nothing changed meanwhile.
    double repeat = 0;
    for (int i = 0; i < 10; ++i)
      repeat += time_it([&] { velmora::read_thread_context(d.codex, ""); });
    ours_repeat.push_back(repeat / 10);
  }

  print("find -name (known id)", ref_known);
  print("read_thread_context(known id)", ours_known);
  print("  the same after a new file", ours_walk);
  print("find -printf | sort | tail + tail", ref_empty);
  print("read_thread_context(empty id)", ours_empty);
  print("read_thread_context(empty, again)", ours_repeat);

  double known_ratio = stats(ours_known).median / stats(ref_known).median;
  double empty_ratio = stats(ours_empty).median / stats(ref_empty).median;
  double repeat_ratio = stats(ours_repeat).median / stats(ours_empty).median;
  std::printf("ratio.known_id=%.3f\n", known_ratio);
  std::printf("ratio.known_id_after_new_file=%.3f\n",
              stats(ours_walk).median / stats(ref_known).median);
  std::printf("ratio.repeat_vs_first=%.4f\n", repeat_ratio);
  std::printf("ratio.empty_id=%.3f\n", empty_ratio);
  std::printf("ratio=%.3f\n", empty_ratio);

  std::error_code ec;
  fs::remove_all(d.root, ec);
  return 0;
}
