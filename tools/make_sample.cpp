// Writes the project's sample image with libpng: an RGBA picture (a sunset on
// a card with rounded, anti-aliased corners and a translucent pane, so that
// the alpha plane shows), a 72 dpi resolution, text in tEXt, zTXt and iTXt
// chunks (Latin-1 and UTF-8) and a small XMP packet.
//
//   make_sample OUT.png
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 160;

double Clamp01(double v) {
  return std::min(1.0, std::max(0.0, v));
}

// Coverage of a pixel by a shape whose signed distance (negative inside) is d.
double Coverage(double d) {
  return Clamp01(0.5 - d);
}

double
RoundedRectDistance(double x, double y, double x0, double y0, double x1, double y1, double r) {
  double cx = std::max({x0 + r - x, 0.0, x - (x1 - r)});
  double cy = std::max({y0 + r - y, 0.0, y - (y1 - r)});
  if (cx > 0 && cy > 0)
    return std::hypot(cx, cy) - r;
  return std::max({x0 - x, x - x1, y0 - y, y - y1});
}

struct Rgba {
  double r, g, b, a;
};

Rgba Over(Rgba top, Rgba under) {
  double a = top.a + under.a * (1 - top.a);
  if (a <= 0)
    return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

Rgba Pixel(int px, int py) {
  double x = px + 0.5, y = py + 0.5;
  double horizon = 104;
  Rgba c;
  if (y < horizon) {
    double t = y / horizon;  // sky: deep blue to orange
    c = {0.16 + 0.82 * t, 0.22 + 0.35 * t, 0.55 - 0.2 * t, 1};
  } else {
    double t = (y - horizon) / (kHeight - horizon);  // sea, with glints below the sun
    double glint = std::fabs(x - 170) < 30 - 20 * t && std::sin(y * 1.7) > 0.2 ? 0.35 : 0;
    c = {0.10 + glint, 0.18 + 0.1 * t + glint * 0.8, 0.35 + 0.1 * t + glint * 0.3, 1};
  }
  // The sun sits on the horizon; everything below the horizon hides it.
  double sun = std::hypot(x - 170, y - 100) - 30;
  if (y < horizon)
    c = Over({1.0, 0.86, 0.45, Coverage(sun)}, c);
  c = Over({1.0, 0.75, 0.4, 0.35 * Clamp01(1 - (sun + 30) / 70) * (y < horizon)}, c);
  // A translucent pane in the upper left, to show partial alpha.
  double pane = RoundedRectDistance(x, y, 24, 22, 104, 78, 10);
  double paneCover = Coverage(pane);
  c.a *= 1 - 0.55 * paneCover;
  c = Over({1, 1, 1, 0.25 * paneCover}, c);
  // The card: rounded corners, transparent outside.
  c.a *= Coverage(RoundedRectDistance(x, y, 4, 4, kWidth - 4, kHeight - 4, 22));
  return c;
}

const char kXmp[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Sunset sample</rdf:li></rdf:Alt>"
    "</dc:title>\n"
    "   <dc:creator><rdf:Seq><rdf:li>pngfilter make_sample</rdf:li></rdf:Seq></dc:creator>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"r\"?>";

// libpng reports errors by longjmp; nothing here owns memory that a jump
// would leak besides the two libpng structures, which are destroyed after.
bool Write(FILE* file, const std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr)
    return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);

  static char kTitleKey[] = "Title", kTitle[] = "pngfilter sample";
  static char kAuthorKey[] = "Author", kAuthor[] = "the pngfilter project";
  // Latin-1 bytes: "Café crème at sunset, drawn in code."
  static char kDescKey[] = "Description", kDesc[] = "Caf\xE9 cr\xE8me at sunset, drawn in code.";
  static char kCommentKey[] = "Comment", kLang[] = "de", kLangKey[] = "Kommentar";
  static char kComment[] =
      "Gr\xC3\xBC\xC3\x9F"
      "e vom Meer \xE2\x98\x80";  // UTF-8
  static char kXmpKey[] = "XML:com.adobe.xmp";
  static char xmp[sizeof kXmp];
  std::memcpy(xmp, kXmp, sizeof kXmp);
  png_text text[5];
  std::memset(text, 0, sizeof text);
  text[0] = {
      PNG_TEXT_COMPRESSION_NONE, kTitleKey, kTitle, std::strlen(kTitle), 0, nullptr, nullptr};
  text[1] = {
      PNG_TEXT_COMPRESSION_NONE, kAuthorKey, kAuthor, std::strlen(kAuthor), 0, nullptr, nullptr};
  text[2] = {PNG_TEXT_COMPRESSION_zTXt, kDescKey, kDesc, std::strlen(kDesc), 0, nullptr, nullptr};
  text[3] = {PNG_ITXT_COMPRESSION_NONE, kCommentKey, kComment, 0,
             std::strlen(kComment),     kLang,       kLangKey};
  text[4] = {PNG_ITXT_COMPRESSION_NONE, kXmpKey, xmp, 0, std::strlen(xmp), nullptr, nullptr};
  png_set_text(png, info, text, 5);

  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUT.png\n");
    return 2;
  }
  std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) {
    unsigned char* row = pixels.data() + static_cast<size_t>(y) * kWidth * 4;
    rows[static_cast<size_t>(y)] = row;
    for (int x = 0; x < kWidth; ++x) {
      Rgba c = Pixel(x, y);
      unsigned char* p = row + x * 4;
      p[0] = static_cast<unsigned char>(std::lround(Clamp01(c.r) * 255));
      p[1] = static_cast<unsigned char>(std::lround(Clamp01(c.g) * 255));
      p[2] = static_cast<unsigned char>(std::lround(Clamp01(c.b) * 255));
      p[3] = static_cast<unsigned char>(std::lround(Clamp01(c.a) * 255));
    }
  }
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = Write(file, rows);
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "make_sample: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
