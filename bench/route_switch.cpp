// A route switch on a 10 MB config.toml against one plain parse of the same file: Python's
// tomllib.load (timed inside Python, without its start-up) and toml++'s parse alone. Each
// round switches between two profiles, so that every round rewrites the file.
#include "vault/codex_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

std::string make_config() {
  std::string text =
      "# my Codex settings\nmodel = \"o3\" # the usual one\napproval_policy = \"on-request\"\n\n";
  for (int i = 0; text.size() < (std::size_t{10} << 20); ++i) {
    std::string n = std::to_string(i);
    text += "[projects.\"/home/me/src/app-" + n + "\"]\ntrust_level = \"trusted\" # " + n +
            "\n\n[mcp_servers.docs" + n + "]\ncommand = \"npx\"\nargs = [\n  \"-y\",\n  \"docs-" +
            n + "\",\n]\nenv = { TOKEN = \"abc" + n + "\" }\n\n";
  }
  return text;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double tomllib_ms(const fs::path& file) {
  std::string command =
      "python3 -c 'import tomllib,sys,time; f=open(sys.argv[1],\"rb\"); t=time.perf_counter(); "
      "tomllib.load(f); print((time.perf_counter()-t)*1000)' '" +
      file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return 0;
  char buffer[64] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  buffer[n] = '\0';
  return std::atof(buffer);
}

double tomlpp_ms(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  auto start = std::chrono::steady_clock::now();
  toml::table table = toml::parse(text);
  double ms = ms_since(start);
  if (table.empty())
    std::fprintf(stderr, "toml++ read nothing\n");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* what, const std::vector<double>& times) {
  std::printf("%s: median %.1f ms (min %.1f, max %.1f)\n", what, median(times),
              *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main() {
  char pattern[] = "/tmp/velmora-bench.XXXXXX";
  fs::path home = ::mkdtemp(pattern);
  fs::path codex = home / ".codex";
  fs::create_directories(codex);
  { std::ofstream(codex / "config.toml", std::ios::binary) << make_config(); }
  std::printf("config.toml: %.1f MB\n",
              static_cast<double>(fs::file_size(codex / "config.toml")) / (1 << 20));

  velmora::Profile a;
  a.id = "a";
  a.name = "Relay A";
  a.endpointUrl = "https://a.example.com/v1";
  a.apiKey = "sk-a-0123456789";
  velmora::Profile b = a;
  b.id = "b";
  b.name = "Relay B";
  b.endpointUrl = "https://b.example.com/v1";
  b.model = "gpt-5-codex";

  std::vector<double> ours, tomllib, tomlpp;
  for (int round = 0; round < kRounds; ++round) {
    tomllib.push_back(tomllib_ms(codex / "config.toml"));
    tomlpp.push_back(tomlpp_ms(codex / "config.toml"));
    auto start = std::chrono::steady_clock::now();
    auto written = velmora::write_codex_config_for_profile(codex, round % 2 ? a : b);
    ours.push_back(ms_since(start));
    if (!written)
      std::fprintf(stderr, "route switch failed: %s\n", written.error().c_str());
  }
  print("route switch", ours);
  print("reference: tomllib.load", tomllib);
  print("reference: toml++ parse alone", tomlpp);
  std::printf("ratio.tomlpp=%.2f\n", median(ours) / median(tomlpp));
  std::printf("ratio=%.2f\n", median(ours) / median(tomllib));
  fs::remove_all(home);
  return 0;
}
