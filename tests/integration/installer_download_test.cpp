// The installer download against a real loopback file host, into a temporary HOME's
// Downloads folder, revealed through our `open` program with recording desktop helpers.
#include "launcher/installer_download.h"

#include "core/build_settings.h"
#include "support/app_fixture.h"
#include "support/codex_bundle.h"
#include "support/desktop_stubs.h"
#include "support/download_server.h"
#include "support/eventually.h"
#include "support/run_task.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <zstd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1'048'576;

class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELMORA_OPEN_BIN", test::open_program_path().c_str(), 1); }

  fs::path downloads() const { return home.path() / "Downloads"; }

  std::expected<void, std::string> download(const std::string& path,
                                            const std::string& file_name = "Codex.dmg",
                                            InstallerDownloadLimits limits = {}) {
    return test::run_task(app.runtime, download_codex_installer(app.app, server.base_url() + path,
                                                                "Apple 芯片版", file_name, limits));
  }

  // A stall limit of one second instead of thirty: below 1 KB/s for 1 s.
  static constexpr InstallerDownloadLimits kQuickStall{.stall_bytes_per_second = 1024,
                                                       .stall_time = std::chrono::seconds(1)};
  static constexpr const char* kQuickStallText =
      "下载 Codex 失败：连续 1 秒几乎没有收到数据（低于 1024 字节/秒），已停止下载。"
      "请检查网络后重试。";

  std::vector<json> of_type(const std::string& type) {
    std::vector<json> out;
    for (auto& m : app.messages()) {
      if (m["type"] == type)
        out.push_back(m);
    }
    return out;
  }

  std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    if (!fs::exists(downloads()))
      return names;
    for (const auto& e : fs::directory_iterator(downloads()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static bool body_is_generated(const fs::path& file, std::uint64_t size) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != size)
      return false;
    for (std::uint64_t i = 0; i < size; ++i) {
      if (bytes[i] != test::DownloadServer::body_byte(i))
        return false;
    }
    return true;
  }

  test::TempHome home;
  test::HeadlessApp app;
  test::DownloadServer server;
};

TEST_F(InstallerDownloadTest, SavesTheImageRevealsItAndReportsProgress) {
  test::DesktopStubs stubs;
  server.route("/codex-app-prod/Codex.dmg", {.body_bytes = 3 * kMiB + 17});
  auto result = download("/codex-app-prod/Codex.dmg");
  ASSERT_TRUE(result.has_value()) << result.error();

  fs::path saved = downloads() / "Codex.dmg";
  EXPECT_TRUE(body_is_generated(saved, 3 * kMiB + 17));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"Codex.dmg"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].user_agent, "Velmora/1.0.30");

  auto steps = of_type("step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], json({{"type", "step"}, {"id", "install-codex"}, {"state", "running"}}));
  EXPECT_EQ(steps[1]["state"], "success");
  auto statuses = of_type("status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["text"], "正在下载 Codex Apple 芯片版…");
  EXPECT_EQ(statuses[1]["text"], "Codex 安装包已下载");

  auto progress = of_type("progress");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), json({{"type", "progress"},
                                    {"label", "下载 Codex Apple 芯片版"},
                                    {"percent", 5},
                                    {"meta", "正在连接官方下载服务器…"},
                                    {"indeterminate", true},
                                    {"done", false},
                                    {"error", false}}));
  std::uint64_t last = 5;
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    const auto& p = progress[i];
    EXPECT_EQ(p["label"], "下载 Codex Apple 芯片版");
    EXPECT_GE(p["percent"].get<std::uint64_t>(), last + 2);
    EXPECT_LE(p["percent"].get<std::uint64_t>(), 95u);
    EXPECT_FALSE(p["indeterminate"].get<bool>());
    EXPECT_TRUE(p["meta"].get<std::string>().ends_with(" / 3.0 MiB")) << p["meta"];
    last = p["percent"];
  }
  EXPECT_EQ(progress[progress.size() - 2]["percent"], 95);
  EXPECT_EQ(progress.back(), json({{"type", "progress"},
                                   {"label", "Codex 下载完成"},
                                   {"percent", 100},
                                   {"meta", "已保存到 " + saved.string()},
                                   {"indeterminate", false},
                                   {"done", true},
                                   {"error", false}}));
  auto toasts = of_type("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["message"], "下载完成，已在文件管理器中显示 DMG 安装包（需在 Mac 上安装）");
  EXPECT_FALSE(toasts[0]["error"].get<bool>());
  auto logs = of_type("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "ok");

  // The file manager was asked to show exactly this file; nothing was opened.
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("gdbus call --session --dest org.freedesktop.FileManager1"))
      << calls[0];
  EXPECT_NE(calls[0].find("ShowItems ['file://" + saved.string() + "']"), std::string::npos)
      << calls[0];
}

TEST_F(InstallerDownloadTest, TakesTheNextFreeNumberedName) {
  test::DesktopStubs stubs;
  fs::create_directories(downloads());
  std::ofstream(downloads() / "Codex-latest-x64.dmg") << "old";
  std::ofstream(downloads() / "Codex-latest-x64 (1).dmg") << "older";
  server.route("/x64.dmg", {.body_bytes = kMiB});
  ASSERT_TRUE(download("/x64.dmg", "Codex-latest-x64.dmg").has_value());
  EXPECT_TRUE(body_is_generated(downloads() / "Codex-latest-x64 (2).dmg", kMiB));
  EXPECT_EQ(folder_names(),
            (std::vector<std::string>{"Codex-latest-x64 (1).dmg", "Codex-latest-x64 (2).dmg",
                                      "Codex-latest-x64.dmg"}));
}

TEST_F(InstallerDownloadTest, UnknownSizeSendsOneProgressAtHalfway) {
  test::DesktopStubs stubs;
  const std::vector<std::pair<std::string, test::DownloadReply>> cases = {
      {"close-delimited", {.body_bytes = 2 * kMiB, .no_length = true}},
      {"chunked", {.body_bytes = 2 * kMiB, .chunked = true}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    app.shell.clear_events();
    server.route("/" + name, reply);
    ASSERT_TRUE(download("/" + name).has_value());
    auto progress = of_type("progress");
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[1]["percent"], 50);
    EXPECT_TRUE(progress[1]["indeterminate"].get<bool>());
    std::string meta = progress[1]["meta"];
    EXPECT_TRUE(meta.starts_with("已下载 ") && meta.ends_with(" MiB") &&
                meta.find(" / ") == std::string::npos)
        << meta;
    EXPECT_EQ(progress[2]["percent"], 100);
  }
}

struct FailureCase {
  std::string name;
  test::DownloadReply reply;
  std::string error;  // exact, or a prefix when it ends with "："
};

TEST_F(InstallerDownloadTest, FailuresLeaveNoFileBehind) {
  test::DesktopStubs stubs;
  const std::vector<FailureCase> cases = {
      {"not-found", {.status = 404, .body_bytes = 100}, "下载 Codex 失败：HTTP 404"},
      {"server-error-empty", {.status = 503}, "下载 Codex 失败：HTTP 503"},
      {"too-large",
       {.body_bytes = 70000, .announced_length = 1'500'000'001},
       "Codex 安装包大小异常，已停止下载。"},
      // A length that is a lie and no body at all: refused on the head, not waited for.
      {"lying-length",
       {.announced_length = 3'000'000'000, .hold_open = true},
       "Codex 安装包大小异常，已停止下载。"},
      // Pages and texts are no disk image, however large.
      {"html-page",
       {.body_bytes = 1'153'434, .content_type = "text/html; charset=utf-8"},
       std::string(kInstallerIsPage)},
      {"plain-text",
       {.body_bytes = 2 * kMiB, .content_type = "Text/Plain"},
       std::string(kInstallerIsPage)},
      {"text-without-length",
       {.body_bytes = 2 * kMiB, .no_length = true, .content_type = "text/csv"},
       std::string(kInstallerIsPage)},
      {"one-byte-short", {.body_bytes = kMiB - 1}, "下载到的 Codex 安装包不完整。"},
      {"empty", {.body_bytes = 0}, "下载到的 Codex 安装包不完整。"},
      // The largest accepted size: the transfer starts and then ends early.
      {"largest-announced-cut-short",
       {.body_bytes = 2 * kMiB, .announced_length = 1'500'000'000},
       "下载 Codex 失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.shell.clear_events();
    server.route("/" + c.name, c.reply);
    auto result = download("/" + c.name);
    ASSERT_FALSE(result.has_value());
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_EQ(result.error().find("HTTP"), std::string::npos) << result.error();
      EXPECT_EQ(result.error().find("大小异常"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(folder_names().empty()) << folder_names().front();
    auto progress = of_type("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["label"], "Codex 下载失败");
    EXPECT_EQ(progress.back()["percent"], 100);
    EXPECT_TRUE(progress.back()["done"].get<bool>() && progress.back()["error"].get<bool>());
    EXPECT_FALSE(progress.back()["meta"].get<std::string>().empty());
    EXPECT_EQ(of_type("step").back()["state"], "error");
    EXPECT_EQ(of_type("status").back()["text"], "Codex 下载失败");
    EXPECT_TRUE(of_type("toast").empty());
  }
  EXPECT_TRUE(stubs.calls().empty());
}

TEST_F(InstallerDownloadTest, AcceptsExactlyOneMebibyteAndFollowsRedirects) {
  test::DesktopStubs stubs;
  server.route("/moved", {.status = 302, .location = server.base_url() + "/exact"});
  server.route("/exact", {.body_bytes = kMiB});
  ASSERT_TRUE(download("/moved").has_value());
  EXPECT_TRUE(body_is_generated(downloads() / "Codex.dmg", kMiB));
}

// A host that compresses anyway: what reaches the disk is what counts, so 50 MiB packed into
// a few kilobytes is no installer image.
TEST_F(InstallerDownloadTest, CountsTheBytesThatReachTheDisk) {
  test::DesktopStubs stubs;
  std::string image(50 * kMiB, 'z');
  std::string packed(ZSTD_compressBound(image.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), image.data(), image.size(), 3));
  ASSERT_LT(packed.size(), kMiB);
  server.route("/packed", {.content_encoding = "zstd", .encoded_body = packed});
  auto result = download("/packed");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "下载到的 Codex 安装包不完整。");
  EXPECT_TRUE(folder_names().empty());
  // No compressed reply was asked for.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.back().accept_encoding.has_value()) << *requests.back().accept_encoding;
}

// A Downloads folder on a file system of 1 MiB: the image does not fit.
TEST_F(InstallerDownloadTest, AFullDiskSaysSoAndLeavesNothing) {
  fs::create_directories(downloads());
  if (::mount("tmpfs", downloads().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system can be mounted here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{downloads()};
  server.route("/big", {.body_bytes = 4 * kMiB});
  auto result = download("/big");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "写入 Codex 安装包失败：磁盘空间不足，请清理空间后重试。");
  EXPECT_EQ(of_type("progress").back()["meta"], result.error());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(InstallerDownloadTest, UnreachableHostFails) {
  std::string url = server.base_url();
  {
    test::DownloadServer gone;
    url = gone.base_url() + "/codex-app-prod/Codex.dmg";
  }
  auto result = test::run_task(app.runtime,
                               download_codex_installer(app.app, url, "Intel 芯片版", "Codex.dmg"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("下载 Codex 失败：")) << result.error();
  EXPECT_EQ(of_type("progress").back()["meta"], "无法连接服务器，请检查网络和服务地址。");
}

TEST_F(InstallerDownloadTest, RevealFailureStillSucceeds) {
  test::DesktopStubs stubs(/*fail=*/true);
  server.route("/codex-app-prod/Codex.dmg", {.body_bytes = kMiB});
  ASSERT_TRUE(download("/codex-app-prod/Codex.dmg").has_value());
  EXPECT_TRUE(fs::exists(downloads() / "Codex.dmg"));
  auto toasts = of_type("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["message"], "下载完成，DMG 安装包已保存到“下载”文件夹（需在 Mac 上安装）");
  auto logs = of_type("log");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["level"], "info");
  EXPECT_EQ(logs[1]["message"],
            "安装包已下载，但无法在文件管理器中显示：gio: no handler available");
  // The file manager was asked first, then the folder was handed to the default handler.
  auto calls = stubs.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("gdbus "));
  EXPECT_EQ(calls[1], "gio open " + downloads().string());
}

TEST(InstallerSettings, HostComesFromTheEnvironmentWhenSet) {
  ::setenv("VELMORA_INSTALLER_HOST", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(codex_installer_url(kCodexInstallerEditions[1].path),
            "http://127.0.0.1:9/codex-app-prod/Codex-latest-x64.dmg");
  ::unsetenv("VELMORA_INSTALLER_HOST");
  EXPECT_EQ(codex_installer_url(kCodexInstallerEditions[0].path),
            std::string(build_settings::kInstallerHost) + "/codex-app-prod/Codex.dmg");
}

// Hosts that never finish: a drip of a byte every 200 ms after part of the image (with a
// length and without), and one that falls silent. Each ends at the stall limit with a text
// that says so, and leaves nothing in the folder.
TEST_F(InstallerDownloadTest, AStalledDownloadEndsAndSaysSo) {
  test::DesktopStubs stubs;
  const std::vector<std::pair<std::string, test::DownloadReply>> cases = {
      {"drip-with-length",
       {.body_bytes = 4096,
        .announced_length = 200 * kMiB,
        .drip_every = std::chrono::milliseconds(200)}},
      {"drip-without-length",
       {.body_bytes = 4096, .no_length = true, .drip_every = std::chrono::milliseconds(200)}},
      {"silent", {.body_bytes = 4096, .announced_length = 200 * kMiB, .hold_open = true}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    server.route("/" + name, reply);
    auto result = download("/" + name, "Codex.dmg", kQuickStall);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kQuickStallText);
    EXPECT_TRUE(folder_names().empty()) << folder_names().front();
  }
}

// A quit in the middle of a download (the program's exit removes the partial files of the
// downloads in progress) leaves no hidden partial file behind; the download then ends.
TEST_F(InstallerDownloadTest, AQuitMidwayLeavesNoPartialFile) {
  test::DesktopStubs stubs;
  std::future<std::expected<void, std::string>> running;
  {
    test::DownloadServer host;
    host.route("/drip", {.body_bytes = 256 * 1024,
                         .announced_length = 200 * kMiB,
                         .drip_every = std::chrono::milliseconds(200)});
    running = std::async(std::launch::async, [&] {
      return test::run_task(
          app.runtime, download_codex_installer(app.app, host.base_url() + "/drip", "Apple 芯片版",
                                                "Codex.dmg"));
    });
    ASSERT_TRUE(test::eventually([&] { return folder_names().size() == 1; }));
    EXPECT_TRUE(folder_names().front().starts_with(".Velmora-")) << folder_names().front();
    remove_partial_installer_downloads();
    EXPECT_TRUE(folder_names().empty()) << folder_names().front();
  }
  // The host is gone: the download ends, cut short.
  EXPECT_FALSE(running.get().has_value());
  EXPECT_TRUE(folder_names().empty()) << folder_names().front();
}

// What a crash left (our hidden partial files) is removed at the next download; every other
// file of the folder stays, however it is named.
TEST_F(InstallerDownloadTest, PartialFilesLeftByACrashGoAtTheNextDownload) {
  test::DesktopStubs stubs;
  fs::create_directories(downloads());
  const std::vector<std::string> ours = {".Velmora-0b5c3f0e-3a47-4c1e-9d0f-5e8a2b7c6d41.part",
                                         ".Velmora-ffffffff-ffff-4fff-bfff-ffffffffffff.part"};
  const std::vector<std::string> others = {".Velmora-notes.part", ".Velmora-0b5c3f0e.part",
                                           "Velmora-0b5c3f0e-3a47-4c1e-9d0f-5e8a2b7c6d41.part",
                                           ".Velmora-0B5C3F0E-3A47-4C1E-9D0F-5E8A2B7C6D41.part",
                                           "film.part"};
  for (const auto& name : ours)
    std::ofstream(downloads() / name) << std::string(1000, 'p');
  for (const auto& name : others)
    std::ofstream(downloads() / name) << "keep";
  // A folder under our pattern is no file of ours.
  fs::create_directory(downloads() / ".Velmora-12345678-1234-4234-8234-123456789abc.part");
  server.route("/image", {.body_bytes = kMiB});
  ASSERT_TRUE(download("/image").has_value());
  std::vector<std::string> expected = others;
  expected.push_back(".Velmora-12345678-1234-4234-8234-123456789abc.part");
  expected.push_back("Codex.dmg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(), expected);
}

// Without a length the percentage stays at its one halfway mark, and the figure of what has
// arrived grows with the download instead of staying at the first chunk.
TEST_F(InstallerDownloadTest, WithoutALengthTheFigureOfWhatArrivedGrows) {
  test::DesktopStubs stubs;
  server.route("/unsized", {.body_bytes = 20 * kMiB, .no_length = true});
  ASSERT_TRUE(download("/unsized").has_value());
  std::vector<double> figures;
  for (const json& m : of_type("progress")) {
    if (m["percent"] != 50)
      continue;
    EXPECT_TRUE(m["indeterminate"].get<bool>());
    std::string meta = m["meta"];
    ASSERT_TRUE(meta.starts_with("已下载 ") && meta.ends_with(" MiB")) << meta;
    figures.push_back(std::stod(meta.substr(std::string("已下载 ").size())));
  }
  ASSERT_EQ(figures.size(), 3u);
  EXPECT_LT(figures[0], 1.0);
  EXPECT_GE(figures[1], 8.0);
  EXPECT_GE(figures[2], 16.0);
  EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end()));
}

// A redirect that an http start may not follow (to ftp: or file:) is worded as such, not as a
// step down from https.
TEST_F(InstallerDownloadTest, ARefusedRedirectFromHttpSaysWhatWasRefused) {
  for (const char* target : {"ftp://127.0.0.1/Codex.dmg", "file:///etc/passwd"}) {
    SCOPED_TRACE(target);
    server.route("/away", {.status = 302, .location = target});
    auto result = download("/away");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "下载 Codex 失败：error following redirect: a redirect to a scheme other than http "
              "or https is refused");
    EXPECT_TRUE(folder_names().empty());
  }
}

}  // namespace
}  // namespace velmora
