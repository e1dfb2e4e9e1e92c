#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kaldo::agent {

// Holds a downloaded package whole in anonymous memory. Large packages are where the time goes:
// the memory is advised for huge pages (one page fault per 2 MiB instead of per 4 KiB) and grows
// by remapping, never by copying what is already there.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;
  ~PackageBuffer();

  // Makes room for at least `bytes` in total; the error is the OS error text.
  std::expected<void, std::string> reserve(std::size_t bytes);
  std::expected<void, std::string> append(std::string_view chunk);

  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kaldo::agent
