/*
 * Builds small PNG files around text chunks, turns recorded host calls into readable lines or name
 * and value pairs, and wraps a stream so that chosen operations fail. Events from a run are
 * narrowed by WalkEvents, then go to TextCalls for exact lines or to TextProperties for their
 * meaning. The probe's Read, Seek and Tell share one pattern: find the ProbeStream behind the
 * HostStream, count the call, fail if asked, else forward to the inner stream. All probes share
 * one saved Open function, so a ProbeStream must be constructed before ProbeOpen runs.
 */
#include "support/text_transcript.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/png_builder.h"

namespace testpng {

std::vector<uint8_t> ItxtData(const std::string& keyword,
                              uint8_t flag,
                              uint8_t method,
                              const std::string& language,
                              const std::string& translated,
                              const std::vector<uint8_t>& text) {
  std::vector<uint8_t> d(keyword.begin(), keyword.end());
  d.push_back(0);
  d.push_back(flag);
  d.push_back(method);
  d.insert(d.end(), language.begin(), language.end());
  d.push_back(0);
  d.insert(d.end(), translated.begin(), translated.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

std::vector<uint8_t> TextDocument(const std::vector<TextDocChunk>& chunks) {
  PngBuilder b;
  b.IHDR({});
  for (const TextDocChunk& c : chunks)
    b.Chunk(c.type, c.data);
  // The data is one row: filter type 0, then 0x80 for the single pixel.
  return b.IDAT({0, 0x80}).IEND().bytes();
}

void ExpectDocumentFine(const refhost::DocumentResult& r) {
  EXPECT_EQ(r.openStatus, 0u);
  EXPECT_EQ(r.sectionStatus, 0u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.liveStreams, 0u);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string UnitsText(const std::vector<uint16_t>& units) {
  std::string out;
  for (uint16_t u : units) {
    char buf[12];
    if (u >= 0x20 && u < 0x7F && u != '\\') {
      out += static_cast<char>(u);
      continue;
    }
    std::snprintf(buf, sizeof buf, u > 0xFF ? "\\u%04X" : "\\x%02X", u);
    out += buf;
  }
  return out;
}

namespace {

std::string Hex(int64_t v) {
  char buf[20];
  // Keeping the low 32 bits makes an argument of -1 print as FFFFFFFF.
  std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(v));
  return buf;
}

}  // namespace

std::vector<std::string> TextCalls(const std::vector<refhost::Event>& events) {
  std::vector<std::string> out;
  for (const refhost::Event& e : events) {
    switch (e.id) {
      case kSoTagBegin: {
        std::string line = "begin " + Hex(e.args[0]) + " " + Hex(e.args[1]);
        if (e.hasInfo)
          line += " [" + Hex(e.info) + "]";
        out.push_back(line);
        break;
      }
      case kSoTagEnd:
        out.push_back("end " + Hex(e.args[0]) + " " + Hex(e.args[1]));
        break;
      case kSoPutChars:
        out.push_back("chars " + Hex(e.args[1]) + " " + UnitsText(e.units));
        break;
      case kSoObjectBegin:
        out.push_back("object-begin " + std::to_string(e.args[0]));
        break;
      case kSoObjectSource:
        out.push_back("object-source " + std::to_string(e.args[0]) + " " +
                      std::to_string(e.args[1]) + " " + std::to_string(e.args[2]));
        break;
      case kSoObjectEnd:
        out.push_back("object-end");
        break;
      case kSoObjectPlace:
        out.push_back("object-place " + std::to_string(e.args[0]) + " " +
                      std::to_string(e.args[1]));
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<refhost::Event> WalkEvents(const std::vector<refhost::Event>& events) {
  std::vector<refhost::Event> out;
  bool inWalk = false;
  // The order of the three tests sets the bounds: the header call stops the loop before it is
  // copied, and the section kind call turns copying on only after its own turn. With no section
  // kind call the result is empty; with no header call it runs to the end of the events.
  for (const refhost::Event& e : events) {
    if (e.id == kSoImageHeader)
      break;
    if (inWalk)
      out.push_back(e);
    if (e.id == kSoSetSectionKind)
      inWalk = true;
  }
  return out;
}

std::vector<TextProperty> TextProperties(const std::vector<refhost::Event>& events) {
  std::vector<TextProperty> out;
  // For tEXt "Title", NUL, "Hello" the state goes to InValue at the property tag, InName at the
  // name tag (Title is collected), back to InValue at its end (Hello is collected), and Outside at
  // the property's end. Calls of other kinds change nothing, and a misplaced tag returns what was
  // gathered so far.
  enum { Outside, InName, InValue } where = Outside;
  for (const refhost::Event& e : events) {
    const uint32_t kind = e.args.empty() ? 0 : static_cast<uint32_t>(e.args[0]);
    if (e.id == kSoTagBegin && kind == TagKindProperty) {
      if (where != Outside) {
        ADD_FAILURE() << "property opened inside a property";
        return out;
      }
      out.push_back({static_cast<uint32_t>(e.args[1]), "", ""});
      where = InValue;
    } else if (e.id == kSoTagBegin && kind == TagKindPropertyName) {
      // The name tag must carry the property's own tag and come before any of its characters.
      if (where != InValue || !out.back().name.empty() || !out.back().value.empty() ||
          e.args[1] != out.back().tag) {
        ADD_FAILURE() << "name tag out of place for tag " << e.args[1];
        return out;
      }
      where = InName;
    } else if (e.id == kSoTagEnd && kind == TagKindPropertyName) {
      // The tag number is not compared here, because a name is closed with FFFFFFFF and not with
      // the property's tag.
      if (where != InName) {
        ADD_FAILURE() << "name tag closed outside a name";
        return out;
      }
      where = InValue;
    } else if (e.id == kSoTagEnd && kind == TagKindProperty) {
      if (where != InValue || static_cast<uint32_t>(e.args[1]) != out.back().tag) {
        ADD_FAILURE() << "property tag " << e.args[1] << " closed out of place";
        return out;
      }
      where = Outside;
    } else if (e.id == kSoPutChars && where != Outside) {
      std::string& field = where == InName ? out.back().name : out.back().value;
      for (uint16_t u : e.units) {
        EXPECT_LE(u, 0xFF);
        field += static_cast<char>(u);
      }
    }
  }
  EXPECT_EQ(where, Outside) << "a property was left open";
  return out;
}

// --- ProbeStream -------------------------------------------------------------

namespace {

ProbeStream* Self(HostStream* s) {
  return reinterpret_cast<ProbeStream*>(s);
}

int32_t ProbeClose(HostStream*) {
  return 0;
}

int32_t ProbeRead(HostStream* s, void* buffer, uint32_t count, uint32_t* got) {
  ProbeStream* p = Self(s);
  *got = 0;
  // The count rises before the comparison, so the first read is number 1 and a failReadNumber of 0
  // matches none.
  if (++p->reads == p->failReadNumber)
    return refhost::kStreamFailed;
  // Position asks the inner stream directly, so this check does not add to the tell count.
  if (p->readLimit != 0 && p->Position() == p->readLimitAt && count > p->readLimit)
    count = p->readLimit;
  const int32_t status = p->inner->read(p->inner, buffer, count, got);
  // Compared with the count after any cut: a read limited to 2 bytes that delivers both reports 7.
  if (p->claimsMore && status == 0 && *got == count)
    *got = count + 5;
  return status;
}

int32_t ProbeSeek(HostStream* s, uint32_t whence, uint32_t offset) {
  ProbeStream* p = Self(s);
  if (++p->seeks == p->failSeekNumber)
    return refhost::kStreamFailed;
  // The sign is tested before the cast, since -1 would otherwise match offset 0xFFFFFFFF.
  if (whence == 0 && p->failSeeksTo >= 0 && offset == static_cast<uint32_t>(p->failSeeksTo))
    return refhost::kStreamFailed;
  return p->inner->seek(p->inner, whence, offset);
}

int32_t ProbeTell(HostStream* s, uint32_t* pos) {
  ProbeStream* p = Self(s);
  if (p->failTell || ++p->tells == p->failTellNumber)
    return refhost::kStreamFailed;
  return p->inner->tell(p->inner, pos);
}

// Questions go to the inner stream: its position moves only through the probe.
int32_t ProbeGetInfo(HostStream* s, uint32_t id, void* info) {
  ProbeStream* p = Self(s);
  return p->inner->getInfo(p->inner, id, info);
}

// The reference host's Open, which makes every stream (taken from the first
// probe's inner stream).
HostStreamOpen hostOpen = nullptr;

int32_t ProbeOpen(HostStream** newStream, uint32_t kind, void* params, uint32_t flags) {
  // Both Open records name their source first: a probe, or a stream whose
  // slots were copied from one (as the module's image data stream is). The
  // stream made reads through that source.
  return hostOpen(newStream, kind, params, flags);
}

}  // namespace

ProbeStream::ProbeStream(std::vector<uint8_t> bytes) {
  inner = refhost::OpenMemoryStream(std::move(bytes));
  // Set here because ProbeOpen calls through it without a null check.
  hostOpen = inner->open;
  ops.close = &ProbeClose;
  ops.read = &ProbeRead;
  ops.seek = &ProbeSeek;
  ops.tell = &ProbeTell;
  ops.getInfo = &ProbeGetInfo;
  ops.open = &ProbeOpen;
}

// The probe owns the inner stream; ProbeClose leaves it open, so this is where it is closed.
ProbeStream::~ProbeStream() {
  refhost::CloseStream(inner);
}

// Bypasses ProbeTell, so it works with failTell set and leaves the counters alone. The result is 0
// if the inner stream sets no position.
uint32_t ProbeStream::Position() {
  uint32_t pos = 0;
  inner->tell(inner, &pos);
  return pos;
}

}  // namespace testpng
