// The extraction of a backup's files into Codex's data folder: one listed file streamed into its
// place, and a pool of workers that extracts many side by side.
#include "conversations/restore_internal.h"

#include "conversations/backup_validation.h"
#include "util/file_helpers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteFailedFrame = "无法写入恢复的文件 ";

}  // namespace

std::string write_failed_text(const std::string& path, const std::string& why) {
  return std::string(kWriteFailedFrame) + path + "：" + why;
}

std::expected<void, std::string> extract_listed_file(BackupArchiveReader& reader,
                                                     const ManifestFile& file,
                                                     const fs::path& target,
                                                     unsigned mode) {
  bool read_failed = false;
  auto written = write_file_atomically_streamed(
      target,
      [&](const ByteSink& write) -> FileResult {
        auto read = reader.read_listed(
            file, [&](std::string_view piece) -> std::expected<void, std::string> {
              if (auto put = write(piece); !put)
                return std::unexpected(write_failed_text(file.path, put.error().text));
              return {};
            });
        if (read)
          return {};
        read_failed = true;
        return std::unexpected(FileError{.text = std::move(read.error())});
      },
      mode);
  if (written)
    return {};
  if (read_failed)
    return std::unexpected(std::move(written.error().text));
  return std::unexpected(write_failed_text(file.path, written.error().text));
}

// The workers, their queue and the earliest failure.
class FileExtractors::Pool {
 public:
  Pool(const fs::path& archive, std::size_t threads) : archive_(archive) {
    // Fewer workers when readers or threads cannot be had; with none the files are restored
    // in place.
    for (std::size_t t = 0; t < threads; ++t) {
      auto reader = std::make_unique<BackupArchiveReader>();
      if (!reader->open(archive_))
        break;
      try {
        threads_.emplace_back([this, r = reader.get()] { run(*r); });
      } catch (const std::system_error&) {
        break;
      }
      readers_.push_back(std::move(reader));
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
      thread.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void extract(std::size_t order, const ManifestFile& file, fs::path target) {
    if (threads_.empty()) {
      if (!in_place_) {
        in_place_ = std::make_unique<BackupArchiveReader>();
        if (auto opened = in_place_->open(archive_); !opened) {
          record(order, std::unexpected(opened.error()));
          return;
        }
      }
      record(order, guarded_extract(*in_place_, file, target));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({order, &file, std::move(target)});
      ++pending_;
    }
    wake_.notify_one();
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return error_.has_value();
  }

  std::optional<std::string> drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == 0; });
    if (!error_)
      return std::nullopt;
    return error_->second;
  }

 private:
  struct Job {
    std::size_t order;
    const ManifestFile* file;
    fs::path target;
  };

  static std::expected<void, std::string> guarded_extract(BackupArchiveReader& reader,
                                                          const ManifestFile& file,
                                                          const fs::path& target) {
    try {
      return extract_listed_file(reader, file, target);
    } catch (const std::exception& error) {
      return std::unexpected(write_failed_text(file.path, error.what()));
    } catch (...) {
      return std::unexpected(write_failed_text(file.path, "unknown error"));
    }
  }

  void record(std::size_t order, const std::expected<void, std::string>& result) {
    if (result)
      return;
    std::lock_guard lock(mutex_);
    if (!error_ || order < error_->first)
      error_ = std::pair{order, result.error()};
  }

  void run(BackupArchiveReader& reader) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty())
          return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      record(job.order, guarded_extract(reader, *job.file, job.target));
      {
        std::lock_guard lock(mutex_);
        --pending_;
      }
      idle_.notify_all();
    }
  }

  fs::path archive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::optional<std::pair<std::size_t, std::string>> error_;
  std::vector<std::unique_ptr<BackupArchiveReader>> readers_;
  std::unique_ptr<BackupArchiveReader> in_place_;
  std::vector<std::thread> threads_;
};

FileExtractors::FileExtractors(const fs::path& archive, std::size_t threads)
    : pool_(std::make_unique<Pool>(archive, threads)) {}

FileExtractors::~FileExtractors() = default;

void FileExtractors::extract(std::size_t order, const ManifestFile& file, fs::path target) {
  pool_->extract(order, file, std::move(target));
}

bool FileExtractors::failed() {
  return pool_->failed();
}

std::optional<std::string> FileExtractors::drain() {
  return pool_->drain();
}

std::size_t FileExtractors::workers_for(std::size_t files) {
  return std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, files});
}

}  // namespace velmora::detail
