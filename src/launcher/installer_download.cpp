#include "launcher/installer_download.h"

#include "core/app.h"
#include "core/build_settings.h"
#include "core/host_messages.h"
#include "platform/blocking.h"
#include "platform/http_client.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/platform_texts.h"
#include "util/file_helpers.h"
#include "util/unicode_text.h"
#include "util/unique_fd.h"
#include "util/user_message.h"
#include "util/uuid_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStepId = "install-codex";
// Without an announced length, a new figure of what has arrived after every this many bytes.
constexpr std::uint64_t kUnknownSizeFigureStep = 8 * 1048576;

void emit_step(App& app, std::string_view state) {
  nlohmann::json m = nlohmann::json::object();
  m["type"] = "step";
  m["id"] = std::string(kStepId);
  m["state"] = std::string(state);
  emit_host_message(app, std::move(m));
}

// Sizes are in MiB (1,048,576 bytes) with one decimal, named so, as the program's other sizes.
std::string mebibytes(std::uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buffer;
}

fs::path choose_target(const fs::path& folder, const std::string& file_name) {
  fs::path first = folder / file_name;
  if (!check_path_exists(first))
    return first;
  fs::path name(file_name);
  std::string stem = name.stem().string();
  std::string extension = name.extension().string();
  if (!extension.empty())
    extension.erase(0, 1);
  if (stem.empty() || !is_valid_utf8(stem))
    stem = "Codex";
  if (extension.empty() || !is_valid_utf8(extension))
    extension = "dmg";
  for (int i = 1; i <= 9999; ++i) {
    fs::path candidate = folder / (stem + " (" + std::to_string(i) + ")." + extension);
    if (!check_path_exists(candidate))
      return candidate;
  }
  return folder / (stem + "-" + new_uuid_text() + "." + extension);
}

// Whether the reply says it is text: a media type "text/..." (any case, parameters aside).
bool is_text_reply(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "Content-Type"))
      continue;
    std::string_view type = trim_white_space(std::string_view(value).substr(0, value.find(';')));
    return type.size() > 5 && ascii_iequals(type.substr(0, 5), "text/");
  }
  return false;
}

std::optional<std::uint64_t> content_length(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 14)
      continue;
    std::string lower;
    for (char c : name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "content-length")
      continue;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size())
      return length;
    return std::nullopt;
  }
  return std::nullopt;
}

// A full disk or quota is said in plain words; anything else keeps the system's text.
std::string write_error_text(int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT)
    return "磁盘空间不足，请清理空间后重试。";
  return io_error_text(error_number);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The hidden partial files of the downloads in progress.
std::mutex g_partial_downloads_mutex;
std::set<std::string> g_partial_downloads;

constexpr std::string_view kPartialPrefix = ".Velmora-";
constexpr std::string_view kPartialSuffix = ".part";

// Whether a file name is one of our partial downloads: ".Velmora-<uuid>.part".
bool is_partial_download_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix))
    return false;
  std::string_view id = name.substr(kPartialPrefix.size(),
                                    name.size() - kPartialPrefix.size() - kPartialSuffix.size());
  return is_uuid_text(id);
}

// Removes the partial files of ours that no download in progress holds: what a run that
// crashed left behind. Only regular files of ours under our own name pattern are touched.
void remove_left_partial_downloads(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return;
  std::lock_guard lock(g_partial_downloads_mutex);
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (!is_partial_download_name(path.filename().string()) ||
        g_partial_downloads.contains(path.string()))
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(path.c_str());
  }
}

struct Download {
  App* app = nullptr;
  InstallerDownloadLimits limits;
  std::string url;
  std::string label;
  std::string file_name;
  std::string progress_label;
  fs::path target;
  bool revealed = false;
  std::string reveal_reason;
};

// The whole download on the blocking pool: the Downloads folder, a hidden temporary file there,
// the transfer with its checks and progress, then fsync, the size floor, the rename to the
// chosen name and the file shown in the file manager. The error is the raw text.
std::expected<void, std::string> run_download(Download& d) {
  App& app = *d.app;
  auto home = resolve_home_dir();
  if (!home)
    return std::unexpected(home.error());
  auto downloads = downloads_dir();
  fs::path folder = downloads ? *downloads : *home / "Downloads";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return std::unexpected("无法创建下载文件夹：" + io_error_text(ec));
  }
  remove_left_partial_downloads(folder);
  d.target = choose_target(folder, d.file_name);
  fs::path temporary = folder / (std::string(kPartialPrefix) + new_uuid_text() + ".part");

  HttpClientOptions options;
  options.timeout = std::chrono::seconds(1200);
  options.low_speed_bytes_per_second = d.limits.stall_bytes_per_second;
  options.low_speed_time = d.limits.stall_time;
  options.connect_timeout = std::chrono::seconds(30);
  options.max_redirects = 10;
  HttpClient client(app.runtime(), options);

  UniqueFd fd;
  bool created = false;
  std::optional<std::string> failure;  // set by the callbacks; ends the transfer
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  std::uint32_t last_percent = 5;
  bool unknown_size_reported = false;

  std::uint64_t last_figure = 0;  // the bytes the last message without a length said

  auto forget_temporary = [&] {
    std::lock_guard lock(g_partial_downloads_mutex);
    g_partial_downloads.erase(temporary.string());
  };
  auto remove_temporary = [&] {
    fd.reset();
    if (created) {
      ::unlink(temporary.c_str());
      forget_temporary();
    }
  };
  auto create_temporary = [&]() -> bool {
    {
      // Registered before it exists, so that an exit in between still removes it.
      std::lock_guard lock(g_partial_downloads_mutex);
      g_partial_downloads.insert(temporary.string());
    }
    fd.reset(::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd) {
      failure = "无法创建下载文件：" + io_error_text(errno);
      forget_temporary();
      return false;
    }
    created = true;
    return true;
  };
  // The status, the announced length and the content type are judged as soon as the final
  // response head has arrived, before any of its body: a refused reply leaves no file and is
  // not waited for.
  auto accept_head = [&](long status, const HeaderList& headers) -> bool {
    if (status < 200 || status > 299) {
      failure = "下载 Codex 失败：HTTP " + std::to_string(status);
      return false;
    }
    length = content_length(headers);
    if (length && *length > kInstallerMaxBytes) {
      failure = std::string(kInstallerTooLarge);
      return false;
    }
    if (is_text_reply(headers)) {
      failure = std::string(kInstallerIsPage);
      return false;
    }
    return create_temporary();
  };

  HttpRequest request;
  request.url = d.url;
  request.headers = {{"User-Agent", "Velmora/" + std::string(build_settings::kVersion)}};
  // The image is saved as it is sent: no compressed reply is asked for, so the announced
  // length, the progress and the size limit all count the bytes that reach the disk.
  request.accept_compressed = false;
  request.on_body = [&](std::string_view chunk) -> bool {
    for (std::size_t done = 0; done < chunk.size();) {
      ssize_t n = ::write(fd.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        failure = "写入 Codex 安装包失败：" + write_error_text(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    // The bytes on the disk count, whatever the reply announced.
    if (received > kInstallerMaxBytes) {
      failure = std::string(kInstallerTooLarge);
      return false;
    }
    if (length && *length > 0) {
      std::uint64_t share = std::min<std::uint64_t>(saturating_mul(received, 90) / *length, 90);
      auto percent = static_cast<std::uint32_t>(5 + share);
      if (percent >= last_percent + 2) {
        last_percent = percent;
        emit_progress(
            app, {.label = d.progress_label,
                  .percent = percent,
                  .meta = "已下载 " + mebibytes(received) + " / " + mebibytes(*length) + " MiB"});
      }
    } else if (unknown_size_reported) {
      // Without a length the percentage stays at its one halfway mark, and the figure of what
      // has arrived keeps growing, every 8 MiB.
      if (!length && received - last_figure >= kUnknownSizeFigureStep) {
        last_figure = received;
        emit_progress(app, {.label = d.progress_label,
                            .percent = 50,
                            .meta = "已下载 " + mebibytes(received) + " MiB",
                            .indeterminate = true});
      }
    } else {
      unknown_size_reported = true;
      last_figure = received;
      if (length) {
        emit_progress(app, {.label = d.progress_label,
                            .percent = 50,
                            .meta = "已下载 " + mebibytes(received) + " / 0.0 MiB"});
      } else {
        emit_progress(app, {.label = d.progress_label,
                            .percent = 50,
                            .meta = "已下载 " + mebibytes(received) + " MiB",
                            .indeterminate = true});
      }
    }
    return true;
  };

  auto response = client.send_blocking(request, accept_head);
  if (failure) {
    remove_temporary();
    return std::unexpected(*failure);
  }
  if (!response) {
    remove_temporary();
    if (response.error().message.starts_with("transfer stalled"))
      return std::unexpected(
          "下载 Codex 失败：连续 " + std::to_string(d.limits.stall_time.count()) +
          " 秒几乎没有收到数据（低于 " + std::to_string(d.limits.stall_bytes_per_second) +
          " 字节/秒），已停止下载。请检查网络后重试。");
    return std::unexpected("下载 Codex 失败：" + response.error().message);
  }
  // A transfer that ended without reporting its head has it judged here.
  if (!created && !accept_head(response->status, response->headers)) {
    remove_temporary();
    return std::unexpected(*failure);
  }

  if (::fsync(fd.get()) != 0) {
    std::string text = "保存 Codex 安装包失败：" + write_error_text(errno);
    remove_temporary();
    return std::unexpected(text);
  }
  fd.reset();
  if (received < kInstallerMinBytes) {
    remove_temporary();
    return std::unexpected(std::string("下载到的 Codex 安装包不完整。"));
  }
  if (::rename(temporary.c_str(), d.target.c_str()) != 0) {
    std::string text = "无法完成 Codex 安装包下载：" + io_error_text(errno);
    remove_temporary();
    return std::unexpected(text);
  }
  forget_temporary();

  if (auto shown = opener_result(run_opener({"-R", d.target.string()})); shown)
    d.revealed = true;
  else
    d.reveal_reason = std::move(shown.error());
  return {};
}

}  // namespace

std::string installer_host() {
  if (const char* v = std::getenv("VELMORA_INSTALLER_HOST"); v && *v)
    return v;
  return std::string(build_settings::kInstallerHost);
}

std::string codex_installer_url(std::string_view path) {
  std::string host = installer_host();
  while (!host.empty() && host.back() == '/')
    host.pop_back();
  return host + std::string(path);
}

void remove_partial_installer_downloads() {
  std::lock_guard lock(g_partial_downloads_mutex);
  for (const std::string& path : g_partial_downloads)
    ::unlink(path.c_str());
  g_partial_downloads.clear();
}

Task<std::expected<void, std::string>> download_codex_installer(App& app,
                                                                std::string url,
                                                                std::string label,
                                                                std::string file_name,
                                                                InstallerDownloadLimits limits) {
  Download download;
  download.app = &app;
  download.limits = limits;
  download.url = std::move(url);
  download.label = std::move(label);
  download.file_name = std::move(file_name);
  download.progress_label = "下载 Codex " + download.label;

  emit_step(app, "running");
  emit_status(app, "正在下载 Codex " + download.label + "…");
  emit_progress(app, {.label = download.progress_label,
                      .percent = 5,
                      .meta = "正在连接官方下载服务器…",
                      .indeterminate = true});

  Download* pending = &download;
  auto work = [pending] { return run_download(*pending); };
  std::expected<void, std::string> result = co_await run_blocking(app.runtime(), std::move(work));

  if (!result) {
    emit_progress(app, {.label = "Codex 下载失败",
                        .percent = 100,
                        .meta = format_user_message(result.error()),
                        .done = true,
                        .error = true});
    emit_step(app, "error");
    emit_status(app, "Codex 下载失败");
    co_return result;
  }
  const std::string saved = download.target.string();
  emit_progress(
      app, {.label = "Codex 下载完成", .percent = 100, .meta = "已保存到 " + saved, .done = true});
  emit_step(app, "success");
  emit_status(app, "Codex 安装包已下载");
  emit_toast(app,
             download.revealed ? platform_texts::kDownloadRevealedToast
                               : platform_texts::kDownloadSavedToast,
             ToastKind::info);
  emit_log(app, "Codex " + download.label + "安装包已下载到 " + saved, "ok");
  if (!download.revealed) {
    emit_log(app, std::string(platform_texts::kRevealFailedLog) + download.reveal_reason, "info");
  }
  co_return result;
}

}  // namespace velmora
