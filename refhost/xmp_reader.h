// The XMP reader (XMPSPutDocPropsImp). It reads the stream it is given to
// the end (at most 16 MiB; a larger packet reports nothing), inflates a packet
// that is a complete zlib datastream (an iTXt chunk stored compressed), and
// parses it as XML with namespaces. Inside rdf:RDF it reports, in document
// order, every property with a text value:
// - a property element without child elements, with its character data;
// - each rdf:li item of an rdf:Alt, rdf:Seq or rdf:Bag, and rdf:value, under
//   the name of the enclosing property (dc:creator twice for two creators);
// - a property element's rdf:resource, as its value;
// - properties in attribute form on rdf:Description, and struct fields given
//   as attributes, under the attribute's name.
// Structs report their fields, not themselves; xml:lang is left out. Names
// are "prefix:local", with the conventional prefix for the common schemas
// (dc, xmp, xmpMM, xmpRights, photoshop, tiff, exif, pdf) and the packet's
// own prefix otherwise. Each property is reported like a text chunk property,
// through the routine table handed over:
//   SOTagBegin(TagKindProperty, t, TagInfo{t}),
//   SOTagBegin(TagKindPropertyName, t, TagInfo{t}),
//   SOPutChars(name, CharsetUtf8)..., SOTagEnd(TagKindPropertyName, kTagNameEnd),
//   SOPutChars(value, CharsetUtf8)..., SOTagEnd(TagKindProperty, t)
// with one unit per UTF-8 byte in runs of at most 256 (no call for an empty
// name or value), and tag ids t counted from kXmpFirstTag in each packet. A
// packet that is not well-formed XML, or that declares a document type,
// reports nothing and the reader answers -1; otherwise it answers 0.
#pragma once

#include <cstdint>
#include <vector>

#include "pngfilter/vw_api.h"

namespace refhost {

inline constexpr uint32_t kXmpFirstTag = 0x10000001;

// XMP reader calls seen (the last one's arguments), per thread.
struct XmpCall {
  HostStream* stream = nullptr;
  void* soTable = nullptr;
  uint64_t userData1 = 0;
  uint64_t userData2 = 0;
};
std::vector<XmpCall>& XmpCalls();

}  // namespace refhost
