// Builds the benchmark corpus with libpng: links to the real-world images,
// their Adam7 twins, an 8192 x 8192 RGB tiling of the four photographs (plain
// and Adam7), a 16-bit RGBA photograph and 4096 x 4096 1-bit and 2-bit grey
// images. Every generated file is written with libpng's default compression
// level and filter choice. Files already present are kept unless --force.
//
//   make_corpus IMAGE_DIR OUT_DIR [--force]
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/png_format.h"

namespace fs = std::filesystem;

namespace {

// An image in PNG's own sample layout: rows of packed samples, big-endian
// for 16-bit.
struct RawImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;  // tRNS of a palette image
  // Set for a grey or RGB image with a transparent colour; trnsKey has a meaning only then.
  bool hasTrnsKey = false;
  png_color_16 trnsKey{};
  std::vector<std::vector<uint8_t>> rows;
};

// libpng requires that an error handler does not return. The exception unwinds to the catch blocks
// in ReadRaw and WritePng, which free libpng's structs and pass it on to main.
[[noreturn]] void PngError(png_structp, png_const_charp message) {
  throw std::runtime_error(std::string("libpng: ") + message);
}
void PngWarning(png_structp, png_const_charp) {}

// Closes the file on each way out of ReadRaw, by return or exception. WritePng closes by hand,
// since it needs fclose's result.
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f)
      fclose(f);
  }
};

// Reads a PNG as stored: no transformation of samples.
RawImage ReadRaw(const fs::path& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    throw std::runtime_error("cannot open " + path.string());
  FileCloser closer{f};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png_create_info_struct(png);
  RawImage img;
  try {
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 w, h;
    int depth, color, interlace;
    png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
    img.width = w;
    img.height = h;
    img.bitDepth = depth;
    img.colorType = color;
    png_colorp pal = nullptr;
    int palCount = 0;
    if (png_get_PLTE(png, info, &pal, &palCount))
      img.palette.assign(pal, pal + palCount);
    png_bytep trans = nullptr;
    int transCount = 0;
    png_color_16p key = nullptr;
    // tRNS holds either alpha bytes for palette entries, possibly fewer than the palette has, or a
    // single colour key for grey and RGB.
    if (png_get_tRNS(png, info, &trans, &transCount, &key)) {
      if (color == PNG_COLOR_TYPE_PALETTE) {
        img.paletteAlpha.assign(trans, trans + transCount);
      } else if (key) {
        img.hasTrnsKey = true;
        img.trnsKey = *key;
      }
    }
    // Has to come before png_read_update_info. With it png_read_image runs the passes of an Adam7
    // source itself and leaves full-size rows in image order.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    img.rows.assign(h, std::vector<uint8_t>(rowBytes));
    std::vector<png_bytep> pointers(h);
    for (uint32_t y = 0; y < h; ++y)
      pointers[y] = img.rows[y].data();
    png_read_image(png, pointers.data());
    png_read_end(png, nullptr);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

// Writes the rows as RawImage holds them, so each must have the packed length that width, bit
// depth and colour type imply. The data goes to a ".part" file renamed at the end: main takes an
// existing file as finished, so an interrupted run must not leave half an image under the final
// name.
void WritePng(const fs::path& path, const RawImage& img, bool adam7) {
  fs::path partial = path;
  partial += ".part";
  FILE* f = fopen(partial.c_str(), "wb");
  if (!f)
    throw std::runtime_error("cannot write " + partial.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png_create_info_struct(png);
  try {
    png_init_io(png, f);
    png_set_IHDR(png, info, img.width, img.height, img.bitDepth, img.colorType,
                 adam7 ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!img.palette.empty())
      png_set_PLTE(png, info, img.palette.data(), static_cast<int>(img.palette.size()));
    if (!img.paletteAlpha.empty())
      png_set_tRNS(png, info, img.paletteAlpha.data(), static_cast<int>(img.paletteAlpha.size()),
                   nullptr);
    if (img.hasTrnsKey) {
      png_color_16 key = img.trnsKey;
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    if (adam7)
      png_set_interlace_handling(png);
    std::vector<png_bytep> pointers(img.height);
    for (uint32_t y = 0; y < img.height; ++y)
      pointers[y] = const_cast<png_bytep>(img.rows[y].data());
    png_write_image(png, pointers.data());
    png_write_end(png, info);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may be written only here, so a full disk can first show up at this point, and
  // the rename must not follow then.
  if (fclose(f) != 0)
    throw std::runtime_error("cannot write " + partial.string());
  fs::rename(partial, path);
}

// 8-bit samples of a photograph through libpng's simplified reader.
struct Pixels {
  uint32_t width = 0, height = 0, channels = 3;
  std::vector<uint8_t> data;
  // Points to the pixel's first channel, unchecked: callers keep x and y inside the image. The
  // cast makes the index arithmetic size_t wide.
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return &data[(static_cast<size_t>(y) * width + x) * channels];
  }
};

// Delivers 8-bit grey or RGB whatever the file's own type, with rows tightly packed (stride 0) as
// Pixels::at expects.
Pixels ReadPixels(const fs::path& path, bool grey) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  Pixels p;
  p.width = image.width;
  p.height = image.height;
  p.channels = grey ? 1 : 3;
  // The zero fill of resize matters for a source with transparency: given no background colour,
  // libpng composites onto what the buffer holds, here black.
  p.data.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.data.data(), 0, nullptr))
    throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
  return p;
}

// Landscape orientation: a portrait photograph is transposed.
Pixels Landscape(Pixels p) {
  if (p.width >= p.height)
    return p;
  // Pixel (x, y) of the result is (y, x) of the source, so 512 x 768 becomes 768 x 512, the tile
  // size of MakeTiling.
  Pixels t;
  t.width = p.height;
  t.height = p.width;
  t.channels = p.channels;
  t.data.resize(p.data.size());
  for (uint32_t y = 0; y < t.height; ++y)
    for (uint32_t x = 0; x < t.width; ++x)
      memcpy(&t.data[(static_cast<size_t>(y) * t.width + x) * t.channels], p.at(y, x), t.channels);
  return t;
}

// Bilinear sample at (fx, fy) in source pixels, channel c, in 1/256 units.
uint32_t Bilinear(const Pixels& p, double fx, double fy, uint32_t c) {
  // Clamping repeats the edge pixels: the callers' half-pixel offsets can give coordinates such as
  // -0.25.
  fx = std::clamp(fx, 0.0, p.width - 1.0);
  fy = std::clamp(fy, 0.0, p.height - 1.0);
  uint32_t x0 = static_cast<uint32_t>(fx), y0 = static_cast<uint32_t>(fy);
  uint32_t x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
  double ax = fx - x0, ay = fy - y0;
  double top = p.at(x0, y0)[c] * (1 - ax) + p.at(x1, y0)[c] * ax;
  double bottom = p.at(x0, y1)[c] * (1 - ax) + p.at(x1, y1)[c] * ax;
  // Samples 10 and 20 with ax = 0.25 give 12.5, returned as 3200. The largest result is 255 x 256
  // = 65280.
  return static_cast<uint32_t>(std::lround((top * (1 - ay) + bottom * ay) * 256.0));
}

// 8192 x 8192 RGB: 768 x 512 tiles of the four photographs. Tile (c, r) shows
// photograph (c + r) mod 4, mirrored when (c / 4 + r) is odd, with its rows
// rotated by (97 c + 31 r) mod 512, so that no row repeats a row of another
// tile within the inflater's window.
RawImage MakeTiling(const std::vector<Pixels>& photos) {
  // Each photograph must be at least 768 x 512, since Pixels::at does not check. Sixteen tile rows
  // fit exactly; the eleventh tile column is cut to 512 pixels. Depth and colour type are
  // RawImage's defaults.
  const uint32_t kSize = 8192, kTileW = 768, kTileH = 512;
  RawImage img;
  img.width = img.height = kSize;
  img.rows.assign(kSize, std::vector<uint8_t>(kSize * 3));
  for (uint32_t y = 0; y < kSize; ++y) {
    uint8_t* out = img.rows[y].data();
    uint32_t r = y / kTileH;
    for (uint32_t x = 0; x < kSize; ++x) {
      // Tile (5, 2) shows photograph 7 mod 4 = 3 with its rows rotated by (485 + 62) mod 512 = 35,
      // and is mirrored because 5 / 4 + 2 = 3 is odd.
      uint32_t c = x / kTileW;
      const Pixels& p = photos[(c + r) % photos.size()];
      uint32_t tx = x % kTileW, ty = (y % kTileH + 97 * c + 31 * r) % kTileH;
      if ((c / 4 + r) % 2)
        tx = kTileW - 1 - tx;
      memcpy(out + 3 * x, p.at(tx, ty), 3);
    }
  }
  return img;
}

// 16-bit RGBA: a photograph enlarged 2x with bilinear interpolation at 16-bit
// precision, alpha a radial fade from opaque centre to transparent corners.
RawImage MakeRgba16(const Pixels& photo) {
  RawImage img;
  img.width = photo.width * 2;
  img.height = photo.height * 2;
  img.bitDepth = 16;
  img.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  img.rows.assign(img.height, std::vector<uint8_t>(img.width * 8));
  double cx = img.width / 2.0, cy = img.height / 2.0, radius = std::hypot(cx, cy);
  for (uint32_t y = 0; y < img.height; ++y) {
    uint8_t* out = img.rows[y].data();
    for (uint32_t x = 0; x < img.width; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        // Pixel centres are aligned: (x + 0.5) / 2 - 0.5 equals (x - 0.5) / 2, so x = 1 samples
        // the source at 0.25. Bilinear's 1/256 units serve directly as the 16-bit sample, stored
        // high byte first.
        uint32_t v = std::min<uint32_t>(Bilinear(photo, (x - 0.5) / 2, (y - 0.5) / 2, c), 65535);
        out[8 * x + 2 * c] = static_cast<uint8_t>(v >> 8);
        out[8 * x + 2 * c + 1] = static_cast<uint8_t>(v);
      }
      // d runs from 0 at the centre to 1 at pixel (0, 0). Alpha is full up to d = 0.2 and falls to
      // 0.2 x 65535 = 13107 in that corner.
      double d = std::hypot(x - cx, y - cy) / radius;
      uint32_t a = static_cast<uint32_t>(std::lround(65535.0 * std::clamp(1.2 - d, 0.0, 1.0)));
      out[8 * x + 6] = static_cast<uint8_t>(a >> 8);
      out[8 * x + 7] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

// 4096 x 4096 grey of bit depth 1 or 2: a grey photograph enlarged with
// bilinear interpolation and reduced with Floyd-Steinberg error diffusion.
RawImage MakeDithered(const Pixels& grey, int bitDepth) {
  const uint32_t kSize = 4096;
  RawImage img;
  img.width = img.height = kSize;
  img.bitDepth = bitDepth;
  img.colorType = PNG_COLOR_TYPE_GRAY;
  const int levels = (1 << bitDepth) - 1;
  const uint32_t bits = static_cast<uint32_t>(bitDepth);
  const size_t rowBytes = (kSize * bits + 7) / 8;
  img.rows.assign(kSize, std::vector<uint8_t>(rowBytes));
  // Slot x + 1 belongs to pixel x. The spare slot at each end takes the error that leaves the row,
  // so the loop needs no edge tests.
  std::vector<double> err(kSize + 2), next(kSize + 2);
  double sx = static_cast<double>(grey.width) / kSize,
         sy = static_cast<double>(grey.height) / kSize;
  for (uint32_t y = 0; y < kSize; ++y) {
    std::fill(next.begin(), next.end(), 0.0);
    uint8_t* out = img.rows[y].data();
    for (uint32_t x = 0; x < kSize; ++x) {
      double v = Bilinear(grey, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, 0) / (256.0 * 255.0);
      v += err[x + 1];
      // Only the quantised value is clamped; the error is taken from v itself. With 2 bits, v =
      // 0.4 gives q = 1 and e = 0.4 - 1/3, about 0.067.
      int q = static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * levels));
      double e = v - static_cast<double>(q) / levels;
      err[x + 2] += e * 7 / 16;
      next[x] += e * 3 / 16;
      next[x + 1] += e * 5 / 16;
      next[x + 2] += e * 1 / 16;
      // PNG puts the leftmost pixel in the highest bits. At 2 bits, x = 5 goes to byte 1 with
      // shift 8 - 2 x 2 = 4. The OR relies on the rows starting at zero.
      int shift = 8 - bitDepth * static_cast<int>(x % (8 / bits) + 1);
      out[x * bits / 8] |= static_cast<uint8_t>(q << shift);
    }
    // The errors gathered for the row below become the current ones; the old array is cleared when
    // the next row starts.
    std::swap(err, next);
  }
  return img;
}

// A small image of size x size in an 8-bit colour type, a photograph reduced
// to it; alpha, where the type has it, fades from the centre outwards. A
// palette image takes its colours from a 6 x 6 x 6 cube.
RawImage MakeSmall(const Pixels& photo, uint32_t size, int colorType) {
  RawImage img;
  img.width = img.height = size;
  img.colorType = colorType;
  const uint32_t channels = pngformat::Channels(static_cast<uint32_t>(colorType));
  // Entry 36 r + 6 g + b has levels 0 to 5 in steps of 51, so entry 157 is (204, 102, 51).
  if (colorType == PNG_COLOR_TYPE_PALETTE)
    for (int i = 0; i < 216; ++i)
      img.palette.push_back({static_cast<png_byte>(i / 36 * 51),
                             static_cast<png_byte>(i / 6 % 6 * 51),
                             static_cast<png_byte>(i % 6 * 51)});
  const bool alpha = colorType & PNG_COLOR_MASK_ALPHA;
  const double sx = static_cast<double>(photo.width) / size,
               sy = static_cast<double>(photo.height) / size, half = size / 2.0;
  img.rows.assign(size, std::vector<uint8_t>(size * channels));
  for (uint32_t y = 0; y < size; ++y) {
    uint8_t* out = img.rows[y].data();
    for (uint32_t x = 0; x < size; ++x, out += channels) {
      uint32_t rgb[3];
      for (uint32_t c = 0; c < 3; ++c)
        rgb[c] = Bilinear(photo, (x + 0.5) * sx - 0.5, (y + 0.5) * sy - 0.5, c) / 256;
      const uint8_t grey = static_cast<uint8_t>((rgb[0] * 3 + rgb[1] * 6 + rgb[2]) / 10);
      if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Adding 25 before dividing by 51 picks the nearest level: 76 gives 1, 77 gives 2. Colour
        // (200, 100, 30) becomes levels 4, 2, 1 and index 144 + 12 + 1 = 157.
        out[0] = static_cast<uint8_t>((rgb[0] + 25) / 51 * 36 + (rgb[1] + 25) / 51 * 6 +
                                      (rgb[2] + 25) / 51);
        continue;
      }
      const uint32_t colours = alpha ? channels - 1 : channels;
      for (uint32_t c = 0; c < colours; ++c)
        out[c] = colours == 1 ? grey : static_cast<uint8_t>(rgb[c]);
      if (alpha) {
        // A 1 x 1 image has d = 0 and is opaque; a corner pixel at 32 x 32 has d of about 0.91 and
        // alpha 73.
        const double d = std::hypot(x + 0.5 - half, y + 0.5 - half) / (half * 1.5);
        out[colours] = static_cast<uint8_t>(std::lround(255.0 * std::clamp(1.2 - d, 0.0, 1.0)));
      }
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: make_corpus IMAGE_DIR OUT_DIR [--force]\n");
    return 2;
  }
  fs::path images = argv[1], out = argv[2];
  bool force = argc > 3 && strcmp(argv[3], "--force") == 0;
  try {
    fs::create_directories(out);
    // The flush brings the name out before the slow work that follows, even when stdout is a pipe.
    auto want = [&](const fs::path& p) {
      if (force || !fs::exists(p)) {
        printf("writing %s\n", p.filename().c_str());
        fflush(stdout);
        return true;
      }
      return false;
    };

    std::vector<fs::path> originals;
    for (const auto& e : fs::directory_iterator(images))
      if (e.path().extension() == ".png")
        originals.push_back(e.path());
    std::sort(originals.begin(), originals.end());
    for (const fs::path& src : originals) {
      fs::path link = out / src.filename();
      // Only a symlink is replaced; a regular file of that name stays even with --force.
      if (force && fs::is_symlink(link))
        fs::remove(link);
      // A relative link target would be resolved from OUT_DIR instead of the current directory,
      // hence fs::absolute.
      if (!fs::exists(link))
        fs::create_symlink(fs::absolute(src), link);
      fs::path twin = out / (src.stem().string() + "-adam7.png");
      if (want(twin))
        WritePng(twin, ReadRaw(src), true);
    }

    fs::path tiled = out / "tiled-8192-rgb.png", tiledAdam7 = out / "tiled-8192-rgb-adam7.png";
    // Both outputs share one tiling, so the photographs are decoded only when at least one output
    // is due; want then decides for each.
    if (force || !fs::exists(tiled) || !fs::exists(tiledAdam7)) {
      std::vector<Pixels> photos;
      for (const char* name : {"kodim02.png", "kodim07.png", "kodim17.png", "kodim23.png"})
        photos.push_back(Landscape(ReadPixels(images / name, false)));
      RawImage img = MakeTiling(photos);
      if (want(tiled))
        WritePng(tiled, img, false);
      if (want(tiledAdam7))
        WritePng(tiledAdam7, img, true);
    }
    if (fs::path p = out / "photo-rgba16.png"; want(p))
      WritePng(p, MakeRgba16(ReadPixels(images / "kodim23.png", false)), false);
    if (fs::path p = out / "grey1-4096.png"; want(p))
      WritePng(p, MakeDithered(ReadPixels(images / "Fantasy_Digital_Painting.png", true), 1),
               false);
    if (fs::path p = out / "grey2-4096.png"; want(p))
      WritePng(p, MakeDithered(ReadPixels(images / "paletted-zune.png", true), 2), false);
    // Small images for the per-document table: each 8-bit colour type at 1,
    // 8, 16 and 32 pixels square, and a 128 x 128 RGBA icon.
    const fs::path small = out / "small";
    // The benchmark reads this subfolder for its small-document table; its scan of the corpus
    // folder does not descend into it.
    fs::create_directories(small);
    const Pixels smallSource = ReadPixels(images / "kodim23.png", false);
    const struct {
      int type;
      const char* name;
    } kTypes[] = {{PNG_COLOR_TYPE_GRAY, "grey"},
                  {PNG_COLOR_TYPE_RGB, "rgb"},
                  {PNG_COLOR_TYPE_PALETTE, "palette"},
                  {PNG_COLOR_TYPE_GRAY_ALPHA, "grey-alpha"},
                  {PNG_COLOR_TYPE_RGB_ALPHA, "rgba"}};
    for (uint32_t size : {1u, 8u, 16u, 32u})
      for (const auto& t : kTypes)
        if (fs::path p =
                small / (std::to_string(size) + "x" + std::to_string(size) + "-" + t.name + ".png");
            want(p))
          WritePng(p, MakeSmall(smallSource, size, t.type), false);
    // ReadPixels flattens the source's own transparency; the icon's alpha is MakeSmall's fade.
    if (fs::path p = small / "icon-128x128-rgba.png"; want(p))
      WritePng(
          p,
          MakeSmall(ReadPixels(images / "Transparency.png", false), 128, PNG_COLOR_TYPE_RGB_ALPHA),
          false);
  } catch (const std::exception& e) {
    // Files finished before the error stay, so a rerun without --force skips them.
    fprintf(stderr, "make_corpus: %s\n", e.what());
    return 1;
  }
  return 0;
}
