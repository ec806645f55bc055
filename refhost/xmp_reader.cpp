// The reference host's XMP reader: reads the packet from the stream the
// module hands it, parses it with expat and reports every property that has a
// text value through the module's routine table, in the same form as a text
// chunk property. The form is described in xmp_reader.h.
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pngfilter/host_services.h"
#include "pngfilter/so_routines.h"
#include "refhost/edge.h"
#include "refhost/xmp_reader.h"

namespace {

using Property = std::pair<std::string, std::string>;  // name, value (UTF-8)

// Packets (stored or inflated) above this size are not read: no real packet
// comes near it, and the host will not hold gigabytes for a hostile chunk.
constexpr size_t kMaxPacketBytes = 16u << 20;

constexpr uint32_t kRunUnits = 256;  // most units per SOPutChars call

constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr char kNsSep = '\x01';

// Conventional prefixes of the common schemas, so a property is named the
// same whatever prefix the writing tool bound.
struct KnownPrefix {
  std::string_view uri;
  std::string_view prefix;
};
constexpr KnownPrefix kKnownPrefixes[] = {
    {"http://purl.org/dc/elements/1.1/", "dc"},
    {"http://ns.adobe.com/xap/1.0/", "xmp"},
    {"http://ns.adobe.com/xap/1.0/mm/", "xmpMM"},
    {"http://ns.adobe.com/xap/1.0/rights/", "xmpRights"},
    {"http://ns.adobe.com/photoshop/1.0/", "photoshop"},
    {"http://ns.adobe.com/tiff/1.0/", "tiff"},
    {"http://ns.adobe.com/exif/1.0/", "exif"},
    {"http://ns.adobe.com/pdf/1.3/", "pdf"},
};

// An expanded name from expat: "uri SEP local SEP prefix", "uri SEP local" or
// "local".
struct Name {
  std::string_view uri;
  std::string_view local;
  std::string_view prefix;
};

Name SplitName(const char* expanded) {
  std::string_view s(expanded);
  Name n;
  size_t a = s.find(kNsSep);
  if (a == std::string_view::npos) {
    n.local = s;
    return n;
  }
  n.uri = s.substr(0, a);
  size_t b = s.find(kNsSep, a + 1);
  n.local = s.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  if (b != std::string_view::npos)
    n.prefix = s.substr(b + 1);
  return n;
}

std::string QualifiedName(const Name& n) {
  std::string_view prefix = n.prefix;
  for (const KnownPrefix& k : kKnownPrefixes) {
    if (k.uri == n.uri)
      prefix = k.prefix;
  }
  if (prefix.empty())
    return std::string(n.local);
  return std::string(prefix) + ":" + std::string(n.local);
}

// One open element inside rdf:RDF.
struct Frame {
  std::string property;   // name an item or value of this element reports under
  std::string text;       // character data directly inside
  bool reports = false;   // a leaf of this element is a property value
  bool hasChild = false;  // an element was nested inside
  bool isStruct = false;  // fields given as attributes or parseType="Resource"
  bool hasValue = false;  // rdf:resource gave the value already
};

struct Parse {
  XML_Parser parser = nullptr;
  int rdfDepth = 0;  // open rdf:RDF elements
  std::vector<Frame> frames;
  std::vector<Property> properties;
  // An exception in a handler stops the parser and is thrown again once the
  // parse has returned: it must not unwind through expat's C frames.
  std::exception_ptr error;
};

// Runs a handler's body; an exception stops the parse and is kept.
template <typename Body>
void Handle(void* user, Body&& body) noexcept {
  Parse& ps = *static_cast<Parse*>(user);
  try {
    body(ps);
  } catch (...) {
    if (!ps.error)
      ps.error = std::current_exception();
    XML_StopParser(ps.parser, XML_FALSE);
  }
}

bool IsRdf(const Name& n, std::string_view local) {
  return n.uri == kRdfNs && n.local == local;
}

void StartElementIn(Parse& ps, const XML_Char* rawName, const XML_Char** atts) {
  const Name name = SplitName(rawName);
  if (ps.rdfDepth == 0) {
    if (IsRdf(name, "RDF"))
      ps.rdfDepth = 1;
    return;
  }
  ps.rdfDepth++;

  Frame f;
  const std::string inherited = ps.frames.empty() ? std::string() : ps.frames.back().property;
  if (!ps.frames.empty())
    ps.frames.back().hasChild = true;

  if (name.uri == kRdfNs) {
    // rdf:li items and rdf:value of a qualified property carry the value of
    // the enclosing property; rdf:Description, Alt, Seq and Bag only nest.
    f.property = inherited;
    f.reports = (name.local == "li" || name.local == "value") && !inherited.empty();
  } else {
    f.property = QualifiedName(name);
    f.reports = true;
  }

  for (int i = 0; atts[i] != nullptr; i += 2) {
    const Name an = SplitName(atts[i]);
    const char* value = atts[i + 1];
    if (an.uri == kRdfNs) {
      if (an.local == "resource" && f.reports) {
        ps.properties.emplace_back(f.property, value);
        f.hasValue = true;
      } else if (an.local == "parseType" && std::strcmp(value, "Resource") == 0) {
        f.isStruct = true;
      }
      continue;
    }
    if (an.uri == kXmlNs || an.uri.empty())
      continue;  // xml:lang qualifiers; unqualified attributes are not properties
    // A property in attribute form, or a field of a struct in attribute form.
    ps.properties.emplace_back(QualifiedName(an), value);
    if (!IsRdf(name, "Description"))
      f.isStruct = true;
  }
  ps.frames.push_back(std::move(f));
}

void EndElementIn(Parse& ps, const XML_Char* rawName) {
  if (ps.rdfDepth == 0)
    return;
  if (--ps.rdfDepth == 0) {
    (void)rawName;  // the closing rdf:RDF
    return;
  }
  Frame f = std::move(ps.frames.back());
  ps.frames.pop_back();
  if (f.reports && !f.hasChild && !f.isStruct && !f.hasValue)
    ps.properties.emplace_back(std::move(f.property), std::move(f.text));
}

void XMLCALL StartElement(void* user, const XML_Char* rawName, const XML_Char** atts) {
  Handle(user, [&](Parse& ps) { StartElementIn(ps, rawName, atts); });
}

void XMLCALL EndElement(void* user, const XML_Char* rawName) {
  Handle(user, [&](Parse& ps) { EndElementIn(ps, rawName); });
}

void XMLCALL CharacterData(void* user, const XML_Char* s, int len) {
  Handle(user, [&](Parse& ps) {
    if (ps.rdfDepth > 0 && !ps.frames.empty())
      ps.frames.back().text.append(s, static_cast<size_t>(len));
  });
}

// XMP packets carry no document type; one that declares one is refused
// rather than have its entities expanded.
void XMLCALL StartDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<Parse*>(user)->parser, XML_FALSE);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The properties of a packet in document order; false, with none, when the
// packet is not well-formed XML. Running out of memory, in expat or here,
// throws std::bad_alloc.
bool ParsePacket(const std::vector<uint8_t>& packet, std::vector<Property>& properties) {
  Parse ps;
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kNsSep));
  ps.parser = parser.get();
  if (ps.parser == nullptr)
    throw std::bad_alloc();
  XML_SetReturnNSTriplet(ps.parser, 1);
  XML_SetUserData(ps.parser, &ps);
  XML_SetElementHandler(ps.parser, &StartElement, &EndElement);
  XML_SetCharacterDataHandler(ps.parser, &CharacterData);
  XML_SetStartDoctypeDeclHandler(ps.parser, &StartDoctype);
  const bool ok = XML_Parse(ps.parser, reinterpret_cast<const char*>(packet.data()),
                            static_cast<int>(packet.size()), XML_TRUE) == XML_STATUS_OK;
  if (ps.error)
    std::rethrow_exception(ps.error);
  if (!ok && XML_GetErrorCode(ps.parser) == XML_ERROR_NO_MEMORY)
    throw std::bad_alloc();
  if (ok)
    properties = std::move(ps.properties);
  return ok;
}

// Everything the stream delivers, read until it delivers nothing or answers
// a nonzero status; false when it holds more than kMaxPacketBytes.
bool ReadAll(HostStream* s, std::vector<uint8_t>& out) {
  uint8_t block[16384];
  for (;;) {
    uint32_t got = 0;
    const int32_t status = s->read(s, block, sizeof block, &got);
    if (got > sizeof block)
      got = sizeof block;
    if (out.size() + got > kMaxPacketBytes)
      return false;
    out.insert(out.end(), block, block + got);
    if (status != 0 || got == 0)
      return true;
  }
}

// A packet stored compressed (an iTXt chunk with its compression flag set):
// the inflated bytes when they form a complete zlib datastream within
// kMaxPacketBytes, otherwise the bytes as they are.
std::vector<uint8_t> InflateIfZlib(std::vector<uint8_t> packet) {
  if (packet.size() < 2 || (packet[0] & 0x0F) != 8 || ((packet[0] << 8) | packet[1]) % 31 != 0)
    return packet;
  struct Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater() {
      if (ready)
        inflateEnd(&z);
    }
  } inflater;
  z_stream& z = inflater.z;
  const int init = inflateInit(&z);
  if (init == Z_MEM_ERROR)
    throw std::bad_alloc();
  if (init != Z_OK)
    return packet;
  inflater.ready = true;
  std::vector<uint8_t> out;
  uint8_t block[16384];
  z.next_in = packet.data();
  z.avail_in = static_cast<uInt>(packet.size());
  int rc = Z_OK;
  while (rc == Z_OK && out.size() <= kMaxPacketBytes) {
    z.next_out = block;
    z.avail_out = sizeof block;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_MEM_ERROR)
      throw std::bad_alloc();
    out.insert(out.end(), block, block + (sizeof block - z.avail_out));
  }
  if (rc != Z_STREAM_END || out.size() > kMaxPacketBytes)
    return packet;
  return out;
}

struct Table {
  SoRtn* slots;
  uint64_t u1;
  uint64_t u2;

  void TagBegin(uint32_t kind, uint32_t tag, void* info) const {
    reinterpret_cast<SoTagBeginFn>(slots[kSoSlotOfId[kSoTagBegin]])(kind, tag, info, u1, u2);
  }
  void TagEnd(uint32_t kind, uint32_t tag) const {
    reinterpret_cast<SoTagEndFn>(slots[kSoSlotOfId[kSoTagEnd]])(kind, tag, u1, u2);
  }
  // UTF-8 bytes, one unit each, in runs of at most 256 units.
  void PutChars(const std::string& text) const {
    uint16_t run[kRunUnits];
    size_t at = 0;
    while (at < text.size()) {
      const size_t n = std::min<size_t>(kRunUnits, text.size() - at);
      for (size_t i = 0; i < n; i++)
        run[i] = static_cast<uint8_t>(text[at + i]);
      reinterpret_cast<SoPutCharsFn>(slots[kSoSlotOfId[kSoPutChars]])(run, static_cast<uint16_t>(n),
                                                                      CharsetUtf8, u1, u2);
      at += n;
    }
  }
};

}  // namespace

namespace refhost {

std::vector<XmpCall>& XmpCalls() {
  thread_local std::vector<XmpCall> calls;
  return calls;
}

}  // namespace refhost

namespace {

int32_t PutDocProps(HostStream* stream, void* soTable, uint64_t userData1, uint64_t userData2) {
  refhost::XmpCalls().push_back({stream, soTable, userData1, userData2});
  if (stream == nullptr || soTable == nullptr)
    return -1;

  std::vector<uint8_t> packet;
  if (!ReadAll(stream, packet))
    return -1;
  std::vector<Property> properties;
  if (!ParsePacket(InflateIfZlib(std::move(packet)), properties))
    return -1;

  const Table table{static_cast<SoRtn*>(soTable), userData1, userData2};
  uint32_t tag = refhost::kXmpFirstTag;
  for (const Property& prop : properties) {
    TagInfo info;
    info.id = tag;
    table.TagBegin(TagKindProperty, tag, &info);
    table.TagBegin(TagKindPropertyName, tag, &info);
    table.PutChars(prop.first);
    table.TagEnd(TagKindPropertyName, kTagNameEnd);
    table.PutChars(prop.second);
    table.TagEnd(TagKindProperty, tag);
    tag++;
  }
  return 0;
}

}  // namespace

// An exception (running out of memory on a large packet) stops here: the
// reader answers -1 and the fault fails the document.
extern "C" int32_t XMPSPutDocPropsImp(HostStream* stream,
                                      void* soTable,
                                      uint64_t userData1,
                                      uint64_t userData2) {
  return refhost::AtEdge("the XMP reader", int32_t{-1},
                         [&] { return PutDocProps(stream, soTable, userData1, userData2); });
}
