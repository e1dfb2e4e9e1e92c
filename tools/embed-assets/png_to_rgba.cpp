// png-to-rgba: dumps an image as raw 8-bit RGBA, rows top to bottom, not premultiplied: the form
// in which the window icon is embedded.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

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

  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(in_path.c_str(), &error);
  if (loaded == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    return fail(in_path + ": " + message);
  }
  // Images without an alpha channel get an opaque one, so the output is always 4 bytes a pixel.
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);

  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const bool shape_ok =
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_n_channels(pixbuf) == 4;
  const bool size_ok = expected_size == 0 || (width == expected_size && height == expected_size);

  std::string rgba;
  if (shape_ok && size_ok) {
    // Rows may be padded in memory; the output has none.
    for (int y = 0; y < height; ++y) {
      rgba.append(
          reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * rowstride,
          static_cast<std::size_t>(width) * 4);
    }
  }
  g_object_unref(pixbuf);
  if (!shape_ok) return fail(in_path + ": not an 8-bit RGB(A) image");
  if (!size_ok) {
    return fail(in_path + ": " + std::to_string(width) + "x" + std::to_string(height) +
                " instead of " + std::to_string(expected_size) + "x" +
                std::to_string(expected_size));
  }

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(rgba.data(), static_cast<std::streamsize>(rgba.size()));
  out.close();
  if (!out) return fail("cannot write " + out_path);
  return 0;
}
