/*
 * Turns the response to a package download into a private file and its digest, hashing the bytes
 * as they arrive so the file is not read again. One template drives the transfer and calls its
 * target in a fixed order: `open` before the body, `take` for each chunk, `finish` once after a
 * complete read. One target gathers the body in memory and writes it at the end, the other writes
 * each chunk straight to disk. Failures come back as text ready to show, and the error kind
 * decides whether the transfer's prefix is put before it.
 */
#include "agent/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/package_buffer.hpp"
#include "install/temp_dir_text.hpp"
#include "sys/os_error.hpp"
#include "sys/private_file.hpp"
#include "sys/text.hpp"

namespace kaldo::agent {
namespace {

using install::DownloadedPackage;
using install::PackageHasher;
using net::Error;

// A failure of the target's own, shown as it is worded rather than as a broken download.
std::unexpected<Error> own_failure(std::string text) {
  // The `sink` kind is what `store` looks for after the read to leave out the "Download
  // abgebrochen" prefix.
  return std::unexpected(Error{Error::Kind::sink, std::move(text)});
}

// Nothing reaches the disk until the whole body has arrived, so a transfer that breaks off leaves
// no file behind.
class Buffered {
 public:
  // Only a view is kept, and it is first used in `finish`, so the caller's text must outlive the
  // transfer.
  explicit Buffered(std::string_view name) : name_(name) {}

  std::expected<void, std::string> open(const net::HttpResponse& response) {
    // The announced length, capped so that a false one cannot claim the machine's memory. Memory
    // that cannot be had for it now would not be had for the bytes later: the download ends.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
    // Without an announced length this reserves 0 and the buffer grows with the chunks. An
    // announced 5 GiB reserves 1 GiB, and the rest has to be found in `take`.
    auto reserve = std::min(response.content_length().value_or(0), kMaxReserve);
    if (auto reserved = body_.reserve(static_cast<std::size_t>(reserve)); !reserved)
      return std::unexpected(fmt::format("Download abgebrochen: {}", reserved.error()));
    return {};
  }

  std::expected<void, Error> take(std::string_view chunk) {
    // Not a `sink` error, so `store` words it as an aborted download, the same as a failed
    // reservation in `open`.
    if (auto appended = body_.append(chunk); !appended)
      return std::unexpected(Error{Error::Kind::too_large, std::move(appended.error())});
    return {};
  }

  std::expected<DownloadedPackage, std::string> finish(PackageHasher& hasher) {
    // The digest is completed first, so a hashing failure ends here before a file is created.
    auto digest = hasher.finish();
    if (!digest) return std::unexpected(digest.error());
    auto file = sys::create_private_file(name_);
    if (!file) return std::unexpected(fmt::format("Schreibfehler: {}", file.error()));
    if (auto written = sys::write_all(file->fd.get(), body_.view()); !written)
      return std::unexpected(fmt::format("Schreibfehler: {}", written.error()));
    // Closing is checked because a file system may report a failed write only then.
    if (file->fd.close() != 0)
      return std::unexpected(fmt::format("Schreibfehler: {}", sys::os_error_text(errno)));
    if (!sys::is_valid_utf8(file->path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
    return DownloadedPackage{std::move(file->path), std::move(*digest)};
  }

 private:
  std::string_view name_;
  PackageBuffer body_;
};

// Memory use does not grow with the package, but the file exists from `open` on, before the first
// byte has arrived.
class Streamed {
 public:
  explicit Streamed(std::string_view name) : name_(name) {}

  std::expected<void, std::string> open(const net::HttpResponse&) {
    auto file = sys::create_private_file(name_);
    if (!file) return std::unexpected(fmt::format("Kann Datei nicht anlegen: {}", file.error()));
    // Keeps the descriptor open across all `take` calls; `finish` closes it.
    file_ = std::move(*file);
    return {};
  }

  std::expected<void, Error> take(std::string_view chunk) {
    if (auto written = sys::write_all(file_.fd.get(), chunk); !written)
      return own_failure(fmt::format("Schreibfehler: {}", written.error()));
    return {};
  }

  std::expected<DownloadedPackage, std::string> finish(PackageHasher& hasher) {
    if (!sys::is_valid_utf8(file_.path)) return std::unexpected(std::string{"Ungültiger Zielpfad"});
    // The package is handed on only after its descriptor has closed without error.
    if (file_.fd.close() != 0)
      return std::unexpected(fmt::format("Schreibfehler: {}", sys::os_error_text(errno)));
    auto digest = hasher.finish();
    if (!digest) return std::unexpected(digest.error());
    return DownloadedPackage{std::move(file_.path), std::move(*digest)};
  }

 private:
  std::string_view name_;
  sys::PrivateFile file_;
};

// `target` is taken by value, so each download has its own buffer or file and its state ends with
// this call.
template <typename Target>
std::expected<DownloadedPackage, std::string> store(net::HttpResponse& response, Target target,
                                                    const ProgressFn& progress) {
  if (auto opened = target.open(response); !opened) return std::unexpected(opened.error());
  auto hasher = PackageHasher::create();
  if (!hasher) return std::unexpected(hasher.error());
  Progress state{.downloaded = 0, .total = response.content_length()};
  // The byte count at the last report. With a step of 100, chunks of 60 would report at 120 and
  // 240: the count restarts from the actual total, and a chunk spanning several steps gives one
  // report.
  std::uint64_t reported = 0;
  // An event that cannot be sent is left out; the download goes on.
  auto report = [&] {
    if (!progress) return;
    try {
      progress(state);
    } catch (...) {
    }
  };
  report();

  // An exception in here stops the transfer, and the HTTP client reports it as the read's error.
  auto read = response.read_body([&](std::string_view chunk) -> std::expected<void, Error> {
    // The target comes before the hasher, and either failure ends the transfer, so a finished
    // digest covers exactly the bytes the target took, in the same order.
    if (auto taken = target.take(chunk); !taken) return taken;
    if (auto hashed = hasher->update(chunk); !hashed) return own_failure(std::move(hashed.error()));
    state.downloaded += chunk.size();
    if (state.downloaded - reported >= kProgressStep) {
      reported = state.downloaded;
      report();
    }
    return {};
  });
  if (!read) {
    if (read.error().kind == Error::Kind::sink)
      return std::unexpected(std::move(read.error().text));
    return std::unexpected(fmt::format("Download abgebrochen: {}", read.error().text));
  }
  // Reports the final total, since the last bytes may fall short of a full step; an empty body
  // also gets this second report.
  report();
  return target.finish(*hasher);
}

}  // namespace

std::expected<DownloadedPackage, std::string> store_agent(net::HttpResponse& response,
                                                          std::string_view file_name,
                                                          Storing storing,
                                                          const ProgressFn& progress) {
  if (storing == Storing::buffered) return store(response, Buffered{file_name}, progress);
  return store(response, Streamed{file_name}, progress);
}

}  // namespace kaldo::agent
