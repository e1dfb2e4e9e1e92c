/*
 * Keeps a growing run of bytes in one private anonymous mapping whose capacity is a multiple of 2
 * MiB. append() calls reserve() when a chunk does not fit, and the destructor unmaps that same
 * capacity. A failed reservation changes no member, so the bytes already held stay readable.
 */
#include "agent/package_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/os_error.hpp"

namespace kaldo::agent {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// 3 MiB becomes 4 MiB, an exact multiple stays. The sum must not overflow, which reserve() checks
// first.
std::size_t round_up(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

PackageBuffer::~PackageBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

std::expected<void, std::string> PackageBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return {};
  if (bytes > SIZE_MAX - kHugePage) return std::unexpected(sys::os_error_text(ENOMEM));
  const std::size_t capacity = round_up(bytes);
  // The mapping may move when it grows, so a view() taken earlier is then invalid.
  void* memory = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (memory == MAP_FAILED) return std::unexpected(sys::os_error_text(errno));
  // Only advice: without transparent huge pages the buffer works the same, just slower.
  if (data_ == nullptr) ::madvise(memory, capacity, MADV_HUGEPAGE);
  data_ = static_cast<char*>(memory);
  capacity_ = capacity;
  return {};
}

std::expected<void, std::string> PackageBuffer::append(std::string_view chunk) {
  // Nothing to copy, and before the first reservation there is no buffer to copy into.
  if (chunk.empty()) return {};
  if (chunk.size() > capacity_ - size_) {
    const std::size_t needed = size_ + chunk.size();
    // At least doubling keeps remaps rare: a full 2 MiB buffer given one more byte grows to 4 MiB.
    if (auto grown = reserve(std::max(needed, capacity_ * 2)); !grown) return grown;
  }
  std::memcpy(data_ + size_, chunk.data(), chunk.size());
  size_ += chunk.size();
  return {};
}

}  // namespace kaldo::agent
