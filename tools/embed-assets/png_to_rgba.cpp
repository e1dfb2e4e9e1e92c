// png-to-rgba: dumps an image as raw 8-bit RGBA, rows top to bottom, not premultiplied: the form
// in which the window icon is embedded.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "sys/handle.hpp"

namespace {

using kaldo::sys::Owned;
using OwnedPixbuf = Owned<GdkPixbuf, g_object_unref>;

constexpr std::string_view usage = "usage: png-to-rgba IN.png OUT.rgba [--size N]\n";

int fail(const std::string& message) {
  std::cerr << "png-to-rgba: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int expected_size = 0;
  const auto parse_size = [&](std::string_view s) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), expected_size);
    return ec == std::errc() && end == s.data() + s.size() && expected_size > 0;
  };
  if (!((argc == 5 && std::string_view(argv[3]) == "--size" && parse_size(argv[4])) || argc == 3)) {
    std::cerr << usage;
    return 2;
  }
  const std::string in_path = argv[1];
  const std::string out_path = argv[2];

  GError* raw_error = nullptr;
  OwnedPixbuf loaded{gdk_pixbuf_new_from_file(in_path.c_str(), &raw_error)};
  const Owned<GError, g_error_free> error{raw_error};
  if (!loaded) return fail(in_path + ": " + error->message);
  // Images without an alpha channel get an opaque one, so the output is always 4 bytes a pixel.
  const OwnedPixbuf pixbuf{gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0)};
  loaded.reset();

  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    return fail(in_path + ": not an 8-bit RGB(A) image");
  }
  if (expected_size != 0 && (width != expected_size || height != expected_size)) {
    return fail(in_path + ": " + std::to_string(width) + "x" + std::to_string(height) +
                " instead of " + std::to_string(expected_size) + "x" +
                std::to_string(expected_size));
  }

  // Rows may be padded in memory; the output has none.
  std::string rgba;
  for (int y = 0; y < height; ++y) {
    rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * rowstride,
                static_cast<std::size_t>(width) * 4);
  }

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(rgba.data(), static_cast<std::streamsize>(rgba.size()));
  out.close();
  if (!out) return fail("cannot write " + out_path);
  return 0;
}
