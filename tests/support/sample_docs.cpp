/*
 * Builds a fixed set of small named PNG files that vary in colour type, depth, interlacing and
 * text chunks. Each block in SampleDocs passes one Ihdr both to PngBuilder and to RandomImageData,
 * which keeps the amount of image data in step with the header. The seeds are constants, so the
 * pixel data repeats from run to run.
 */
#include "support/sample_docs.h"

#include <random>

#include "pngfilter/vw_api.h"

namespace testpng {
namespace {

// The random bytes stand for lines that are already filtered, and any byte values decode under
// filter types 0 to 4. turn is shared with the caller, so the cycle of types runs on from one pass
// to the next instead of restarting at 0.
void AppendLines(Bytes& out, uint32_t lines, uint32_t lineBytes, std::mt19937& rng, int& turn) {
  for (uint32_t y = 0; y < lines; ++y) {
    out.push_back(static_cast<uint8_t>(turn++ % 5));
    for (uint32_t i = 0; i < lineBytes; ++i)
      out.push_back(static_cast<uint8_t>(rng()));
  }
}

}  // namespace

Bytes RandomImageData(const Ihdr& h, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t bits = BitsPerPixel(h.bitDepth, h.colorType);
  Bytes out;
  int turn = 0;
  if (!h.interlace) {
    // For 7 x 5 pixels of 8-bit grey this gives 5 lines of 1 + 7 bytes, 40 in all.
    AppendLines(out, h.height, (h.width * bits + 7) / 8, rng, turn);
    return out;
  }
  for (uint32_t p = 0; p < 7; ++p) {
    const uint32_t cols = PassColumns(p, h.width);
    const uint32_t rows = PassRows(p, h.height);
    // Empty passes have no lines in the file, so a filter byte here would shift all later data.
    if (cols == 0 || rows == 0)
      continue;
    AppendLines(out, rows, (cols * bits + 7) / 8, rng, turn);
  }
  return out;
}

std::string SampleXmpPacket() {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'>"
         "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
         "<dc:format>image/png</dc:format>"
         "<dc:creator><rdf:Seq><rdf:li>Someone</rdf:li></rdf:Seq></dc:creator>"
         "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

std::vector<SampleDoc> SampleDocs() {
  std::vector<SampleDoc> docs;
  {
    const Ihdr h{7, 5, 8, 0, 0, 0, 0};
    docs.push_back({"plain_grey_text", PngBuilder()
                                           .IHDR(h)
                                           .gAMA(45455)
                                           .pHYs(2835, 2835, 1)
                                           .tEXt("Title", "Small grey image")
                                           .zTXt("Comment", "compressed words, compressed words")
                                           .iTXt("Author", "en", "Autor", "Someone")
                                           .IDAT(RandomImageData(h, 1), 9)
                                           .IEND()
                                           .bytes()});
  }
  {
    // Three palette entries leave index 3 of the 2-bit range without a colour, and random pixels
    // can hit it. tRNS covers the first two entries; the third stays opaque.
    const Ihdr h{9, 7, 2, 3, 0, 0, 1};
    docs.push_back({"interlaced_palette2", PngBuilder()
                                               .IHDR(h)
                                               .PLTE({255, 0, 0, 0, 255, 0, 0, 0, 255})
                                               .tRNS({0, 128})
                                               .tEXt("Title", "palette")
                                               .IDAT(RandomImageData(h, 2), 11)
                                               .IEND()
                                               .bytes()});
  }
  {
    // Interlaced 4-bit grey with a gAMA chunk is the combination that brings in the gamma lookup;
    // 100000 stands for a gamma of 1.0.
    const Ihdr h{10, 6, 4, 0, 0, 0, 1};
    docs.push_back({"interlaced_grey4_gamma", PngBuilder()
                                                  .IHDR(h)
                                                  .gAMA(100000)
                                                  .zTXt("Software", "a builder in the tests")
                                                  .IDAT(RandomImageData(h, 3))
                                                  .IEND()
                                                  .bytes()});
  }
  {
    const Ihdr h{3, 4, 16, 6, 0, 0, 0};
    // The text starts with a two-byte UTF-8 character. The space after \xA4 matters: a hex escape
    // takes in every hex digit that follows, so the c of "compressed" would otherwise join it.
    docs.push_back(
        {"rgba16_itxt", PngBuilder()
                            .IHDR(h)
                            .iTXt("Description", "de", "Beschreibung", "\xC3\xA4 compressed", true)
                            .IDAT(RandomImageData(h, 4), 20)
                            .IEND()
                            .bytes()});
  }
  {
    // For RGB, tRNS holds one 16-bit sample per channel, here 1, 2 and 3, even at depth 8.
    const Ihdr h{5, 3, 8, 2, 0, 0, 1};
    const Bytes file = PngBuilder()
                           .IHDR(h)
                           .tRNS({0, 1, 0, 2, 0, 3})
                           .iTXt("XML:com.adobe.xmp", "", "", SampleXmpPacket())
                           .tEXt("After", "the packet")
                           .IDAT(RandomImageData(h, 5))
                           .IEND()
                           .bytes();
    // The same bytes go in twice, so the two documents differ only in name and open flag.
    docs.push_back({"xmp_properties", file, kOpenXmpAsProperties});
    docs.push_back({"xmp_object", file, kOpenXmpAsObject});
  }
  return docs;
}

}  // namespace testpng
