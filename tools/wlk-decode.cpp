// wlk-decode: prints group datagrams readably.
//
// Input is a classic pcap capture (Ethernet, Linux cooked or raw IP link types; IPv4 and UDP),
// a file holding one raw datagram, or hex text with one datagram per line, where spaces, colons
// and tabs between the bytes are ignored and '#' starts a comment. The kind of each input is found
// from its first bytes. Files are named on the command line; without names, or with "-", standard
// input is read.
//
// Every datagram goes through the daemon's own parser. Malformed input gives a message for that
// datagram and decoding goes on with the next one. Exit status: 0 when every datagram decoded
// cleanly, 1 when any was malformed, 2 when an input could not be read or the usage was wrong.
#include "protocol/md5.h"
#include "protocol/packet.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using wlk::kWlkHeaderSize;
using Bytes = std::vector<uint8_t>;

// Counters shared by every input in one run: datagrams numbers each reported datagram, including
// hex lines rejected before parsing, and a nonzero malformed makes main exit 1.
struct Decoder {
  FILE* out = stdout;
  bool raw_values = false;  // print values as they travel, without unscrambling
  int datagrams = 0;
  int malformed = 0;
};

// The separator goes only between bytes, so three bytes with ":" print as "aa:bb:cc" with no
// leading or trailing separator.
void print_hex(FILE* out, const uint8_t* p, size_t n, const char* separator) {
  for (size_t i = 0; i < n; ++i) std::fprintf(out, "%s%02x", i > 0 ? separator : "", p[i]);
}

// A value as text: the bytes up to the terminating NUL, with anything unprintable escaped, and a
// note when the value is not one NUL-terminated text.
void print_value(FILE* out, const Bytes& value) {
  // Only the bytes before the first NUL are shown as text; anything after it is listed in hex
  // below.
  size_t end = 0;
  while (end < value.size() && value[end] != 0) ++end;
  std::fputc('"', out);
  for (size_t i = 0; i < end; ++i) {
    const uint8_t c = value[i];
    if (c == '"' || c == '\\') {
      std::fprintf(out, "\\%c", c);
    } else if (std::isprint(c)) {
      std::fputc(c, out);
    } else {
      std::fprintf(out, "\\x%02x", c);
    }
  }
  std::fputc('"', out);
  // The value "ab\0\x01" prints as "ab" (1 bytes after the NUL: 01); a value with no zero byte at
  // all gets the missing-NUL note instead.
  if (end == value.size()) {
    std::fputs(" (no terminating NUL)", out);
  } else if (end + 1 < value.size()) {
    std::fprintf(out, " (%zu bytes after the NUL:", value.size() - end - 1);
    for (size_t i = end + 1; i < value.size(); ++i) std::fprintf(out, " %02x", value[i]);
    std::fputc(')', out);
  }
}

void print_attr(Decoder& d, size_t index, const wlk::WlkAttr& attr) {
  FILE* out = d.out;
  // The name is looked up from the attribute's type bytes; a null result prints as "(unknown)"
  // rather than being passed to printf.
  const char* name = wlk::wlk_attr_name(wlk::wlk_attr_num(attr.type_length, attr.type));
  std::fprintf(out, "  [%zu] %-16s type ", index, name != nullptr ? name : "(unknown)");
  if (attr.type_length == 0) {
    std::fputs("(empty)", out);
  } else {
    print_hex(out, attr.type, attr.type_length, " ");
  }
  std::fprintf(out, ", %u value bytes", attr.value_length());
  if (!attr.value.empty()) {
    // Unscrambles a copy, so the parsed attribute stays as received.
    Bytes value = attr.value;
    if (!d.raw_values) {
      // With -r this step is skipped and the bytes are shown exactly as they travelled.
      for (uint8_t& b : value) b ^= wlk::kValueScramble;  // the values travel scrambled
    }
    std::fputs(": ", out);
    print_value(out, value);
  }
  std::fputc('\n', out);
}

// Decodes one datagram; false when it is malformed.
bool decode_datagram(Decoder& d, const uint8_t* data, size_t size, const std::string& origin) {
  FILE* out = d.out;
  ++d.datagrams;
  std::fprintf(out, "datagram %d (%s): %zu bytes\n", d.datagrams, origin.c_str(), size);
  // The receivers' own header check decides; the fields are printed for whatever it finds.
  const wlk::WlkHeaderFault fault = wlk::wlk_check_header(data, size);
  // A short datagram is rejected before any header field is read, since the buffer may not hold
  // them.
  if (fault == wlk::WlkHeaderFault::kShort) {
    std::fprintf(out, "  malformed: shorter than the %zu-byte header\n\n", kWlkHeaderSize);
    return false;
  }
  const uint32_t magic = wlk::wlk_get_be32(data + wlk::kOffMagic);
  if (fault == wlk::WlkHeaderFault::kMagic) {
    std::fprintf(out, "  malformed: magic 0x%08x is not 0x%08x: not a group packet\n\n", magic,
                 wlk::kWlkMagic);
    return false;
  }
  // Goes false for faults that still allow printing the rest, such as a length mismatch or a bad
  // attribute length; faults that stop decoding return false directly.
  bool clean = true;
  const uint8_t code = data[wlk::kOffCode];
  const char* code_name = wlk::wlk_code_name(code);
  const uint16_t length = wlk::wlk_get_be16(data + wlk::kOffLength);
  const uint8_t flags = data[wlk::kOffFlags];
  // The auth mode is bits 4 to 6 of the flags byte; for example, flags 0x90 gives (0x9) & 7 = 1,
  // which is HMAC-MD5.
  const int mode = (flags >> 4) & 0x7;
  const uint8_t version = data[wlk::kOffVersion];

  std::fprintf(out, "  magic    0x%08x\n", magic);
  std::fprintf(out, "  code     %u %s\n", code, code_name != nullptr ? code_name : "(unknown)");
  std::fprintf(out, "  sequence %u\n", data[wlk::kOffSequence]);
  std::fprintf(out, "  length   %u", length);
  // A length mismatch is reported but decoding continues, so the attributes are still shown.
  if (fault == wlk::WlkHeaderFault::kLength) {
    std::fprintf(out, " (differs from the %zu bytes received: receivers drop it)", size);
    clean = false;
  }
  std::fputc('\n', out);
  std::fprintf(out, "  flags    0x%02x, auth mode %d (%s)\n", flags, mode,
               mode == 0   ? "none"
               : mode == 1 ? "HMAC-MD5"
                           : "unknown");
  std::fputs("  auth     ", out);
  print_hex(out, data + wlk::kOffAuth, 16, "");
  if (mode == 1) {
    // The authenticator covers the packet up to its length with the authenticator field zero.
    if (length <= size && length >= kWlkHeaderSize) {
      Bytes copy(data, data + length);
      std::memset(copy.data() + wlk::kOffAuth, 0, 16);
      uint8_t digest[16];
      wlk::hmac_md5(copy.data(), copy.size(), nullptr, 0, digest);
      const bool ok = std::memcmp(digest, data + wlk::kOffAuth, 16) == 0;
      std::fputs(ok ? " (verifies under the empty key)" : " (does NOT verify under the empty key)",
                 out);
    } else {
      std::fputs(" (not checked: the length field does not fit the datagram)", out);
    }
  }
  std::fputc('\n', out);
  std::fputs("  sender   ", out);
  print_hex(out, data + wlk::kOffSenderMac, 6, ":");
  std::fputc('\n', out);
  std::fprintf(out, "  version  %u\n", version);
  // A wrong version stops here, after the header fields, so no attributes are parsed.
  if (fault == wlk::WlkHeaderFault::kVersion) {
    std::fprintf(out, "  malformed: version %u is not %u: receivers drop it\n\n", version,
                 wlk::kWlkVersion);
    return false;
  }

  // The packet is created with the expected version, which the header check has just confirmed.
  wlk::WlkPacketPtr packet = wlk::wlk_packet_create(wlk::kWlkVersion, nullptr);
  if (packet == nullptr) {
    std::fputs("  out of memory\n\n", out);
    return false;
  }
  // The daemon's parser reports its length error on standard error; this tool says where.
  const int parsed = wlk::wlk_packet_parse(packet.get(), data, size);
  std::fprintf(out, "  attributes: %zu\n", packet->attrs.size());
  for (size_t i = 0; i < packet->attrs.size(); ++i) print_attr(d, i + 1, packet->attrs[i]);
  // Attributes parsed before the error are still printed above; the failing one is numbered one
  // past them.
  if (parsed != 0) {
    // Each parsed attribute's encoded size is added to the header size, giving the byte offset
    // where the failing attribute starts.
    size_t offset = kWlkHeaderSize;
    for (const wlk::WlkAttr& a : packet->attrs) {
      offset += wlk::wlk_attr_encoded_size(a.type_length, a.value.size());
    }
    std::fprintf(out, "  malformed: attribute %zu at offset %zu has a bad length\n",
                 packet->attrs.size() + 1, offset);
    clean = false;
  }
  std::fputc('\n', out);
  return clean;
}

// Every datagram path, whether pcap, raw or hex, goes through here so that malformed ones are
// counted once.
void decode(Decoder& d, const uint8_t* data, size_t size, const std::string& origin) {
  if (!decode_datagram(d, data, size, origin)) ++d.malformed;
}

// --- hex text ---------------------------------------------------------------------------------

int hex_digit(char c) {
  // Accepts either letter case; any other character gives -1, which the caller reports as a
  // non-hex character.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each line is its own datagram; for example "0a:1b" gives bytes 0x0a 0x1b, and "0 a" is rejected
// because a separator falls between the two digits of one byte.
void decode_hex_text(Decoder& d, const Bytes& text, const std::string& name) {
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    std::string line(text.begin() + static_cast<long>(pos), text.begin() + static_cast<long>(end));
    // Moves past the newline; the last line needs no newline, since the loop ends once pos passes
    // the text.
    pos = end + 1;
    ++line_number;
    const std::string origin = name + " line " + std::to_string(line_number);

    Bytes datagram;
    // Holds the first digit of a byte until its second arrives, and -1 between bytes.
    int high = -1;
    std::string error;
    for (size_t i = 0; i < line.size() && error.empty(); ++i) {
      const char c = line[i];
      // A '#' only starts a comment between bytes; in the middle of a byte it falls through and is
      // reported as a non-hex character.
      if (c == '#' && high < 0) break;  // comment to the end of the line
      // A carriage return counts as a separator, so lines ending in CRLF parse the same as plain
      // newline lines.
      if (c == ' ' || c == ':' || c == '\t' || c == '\r') {
        if (high >= 0) error = "a separator splits a byte at column " + std::to_string(i + 1);
        continue;
      }
      const int v = hex_digit(c);
      if (v < 0) {
        const bool printable = std::isprint(static_cast<unsigned char>(c)) != 0;
        error = (printable ? std::string("'") + c + "'" : std::string("a control byte")) +
                " at column " + std::to_string(i + 1) + " is not a hex digit";
      } else if (high < 0) {
        high = v;
      } else {
        datagram.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    if (error.empty() && high >= 0) error = "odd number of hex digits";
    // A bad line is numbered and counted as malformed without reaching the parser, and the
    // remaining lines are still decoded.
    if (!error.empty()) {
      ++d.datagrams;
      std::fprintf(d.out, "datagram %d (%s): %s\n\n", d.datagrams, origin.c_str(), error.c_str());
      ++d.malformed;
      continue;
    }
    // Blank and comment-only lines produce no datagram and are not numbered.
    if (datagram.empty()) continue;
    decode(d, datagram.data(), datagram.size(), origin);
  }
}

// --- pcap -------------------------------------------------------------------------------------

constexpr uint32_t kPcapMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kPcapMagicNano = 0xa1b23c4d;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRawBsd = 12;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkLinuxSll = 113;
constexpr uint32_t kLinkLinuxSll2 = 276;

// Both byte orders of the microsecond and nanosecond magics are accepted; a capture written
// little-endian reads here as the swapped value.
bool is_pcap(const Bytes& data) {
  if (data.size() < 4) return false;
  const uint32_t m = wlk::wlk_get_be32(data.data());
  const uint32_t swapped = __builtin_bswap32(m);
  return m == kPcapMagicMicro || m == kPcapMagicNano || swapped == kPcapMagicMicro ||
         swapped == kPcapMagicNano;
}

// problem holds one of three things: empty when a payload was found, the word "skip" for traffic
// that is not wanted, or a message that counts as malformed.
struct FrameDecode {
  std::string problem;  // empty when a UDP payload was found
  std::string origin;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

std::string ipv4_text(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

// Finds the UDP payload of one captured frame. A frame that is not IPv4/UDP is reported with
// problem "skip" so that unrelated traffic in a capture stays quiet.
FrameDecode udp_payload(uint32_t link_type, const uint8_t* frame, size_t size) {
  FrameDecode r;
  size_t ip_offset = 0;
  uint16_t ethertype = 0;
  switch (link_type) {
    case kLinkEthernet:
      // Too short for a link header is reported as malformed rather than skipped.
      if (size < 14) return {"frame shorter than its Ethernet header", "", nullptr, 0};
      ethertype = wlk::wlk_get_be16(frame + 12);
      ip_offset = 14;
      // Handles stacked 802.1Q/802.1ad tags, four bytes each, while the frame has room for them;
      // if the room runs out, a tag ethertype remains and the frame is skipped.
      while ((ethertype == 0x8100 || ethertype == 0x88a8) && size >= ip_offset + 4) {
        ethertype = wlk::wlk_get_be16(frame + ip_offset + 2);  // VLAN tag
        ip_offset += 4;
      }
      break;
    case kLinkLinuxSll:
      if (size < 16) return {"frame shorter than its Linux cooked header", "", nullptr, 0};
      ethertype = wlk::wlk_get_be16(frame + 14);
      ip_offset = 16;
      break;
    case kLinkLinuxSll2:
      if (size < 20) return {"frame shorter than its Linux cooked header", "", nullptr, 0};
      ethertype = wlk::wlk_get_be16(frame);
      ip_offset = 20;
      break;
    // Raw IP link types have no link header, so the IP header starts at offset 0.
    case kLinkRaw:
    case kLinkRawBsd:
      ethertype = 0x0800;
      break;
    default:
      return {"unsupported link type " + std::to_string(link_type), "", nullptr, 0};
  }
  if (ethertype != 0x0800) return {"skip", "", nullptr, 0};
  const uint8_t* ip = frame + ip_offset;
  const size_t ip_room = size - ip_offset;
  // The IP version is the high nibble of the first byte; a non-IPv4 packet or fewer than 20 bytes
  // of room is skipped quietly.
  if (ip_room < 20 || (ip[0] >> 4) != 4) return {"skip", "", nullptr, 0};
  // The header length is the low nibble counted in 32-bit words; for example, 0x45 gives 5 × 4 =
  // 20 bytes.
  const size_t header_length = static_cast<size_t>(ip[0] & 0x0f) * 4;
  const size_t total_length = wlk::wlk_get_be16(ip + 2);
  if (header_length < 20 || header_length > ip_room) {
    return {"malformed IPv4 header", "", nullptr, 0};
  }
  // IP protocol 17 is UDP; every other protocol is skipped.
  if (ip[9] != 17) return {"skip", "", nullptr, 0};
  const std::string from = ipv4_text(ip + 12), to = ipv4_text(ip + 16);
  const uint16_t fragment = wlk::wlk_get_be16(ip + 6);
  // A nonzero fragment offset or a set more-fragments bit means the UDP payload is incomplete, so
  // the frame is reported instead of parsed.
  if ((fragment & 0x1fff) != 0 || (fragment & 0x2000) != 0) {
    return {"IPv4 fragment from " + from + " (fragments are not reassembled)", "", nullptr, 0};
  }
  // The IP total length bounds the datagram; Ethernet padding after it is not part of it.
  size_t ip_end = total_length >= header_length && total_length <= ip_room ? total_length : ip_room;
  // Ensures eight UDP header bytes exist before the ports and length are read; this also keeps
  // room - 8 below from wrapping.
  if (ip_end < header_length + 8) return {"UDP header cut off", "", nullptr, 0};
  const uint8_t* udp = ip + header_length;
  const size_t udp_length = wlk::wlk_get_be16(udp + 4);
  const size_t room = ip_end - header_length;
  r.origin = from + ":" + std::to_string(wlk::wlk_get_be16(udp)) + " -> " + to + ":" +
             std::to_string(wlk::wlk_get_be16(udp + 2));
  // The origin is returned even on failure, so the report names the endpoints.
  if (udp_length < 8) return {"UDP length below its header", r.origin, nullptr, 0};
  if (udp_length > room) {
    r.problem = "UDP datagram cut short by the capture (" + std::to_string(room - 8) + " of " +
                std::to_string(udp_length - 8) + " bytes)";
    return r;
  }
  r.payload = udp + 8;
  r.payload_size = udp_length - 8;
  return r;
}

void decode_pcap(Decoder& d, const Bytes& data, const std::string& name) {
  if (data.size() < 24) {
    std::fprintf(d.out, "%s: pcap file header cut short\n", name.c_str());
    ++d.malformed;
    return;
  }
  // Any accepted magic that does not read in big-endian means the file was written in the other
  // byte order, so every header field is byte-swapped.
  const bool swap = wlk::wlk_get_be32(data.data()) != kPcapMagicMicro &&
                    wlk::wlk_get_be32(data.data()) != kPcapMagicNano;
  auto u32 = [&](size_t at) {
    uint32_t v = wlk::wlk_get_be32(data.data() + at);
    return swap ? __builtin_bswap32(v) : v;
  };
  // Only the low 28 bits of the link-type field are used as the link type.
  const uint32_t link_type = u32(20) & 0x0fffffff;
  size_t pos = 24;
  size_t frame_number = 0;
  size_t skipped = 0;
  while (pos < data.size()) {
    ++frame_number;
    // A record header is 16 bytes; the captured length is at offset 8 within it.
    if (data.size() - pos < 16) {
      std::fprintf(d.out, "%s frame %zu: record header cut short\n\n", name.c_str(), frame_number);
      ++d.malformed;
      break;
    }
    const uint32_t captured = u32(pos + 8);
    pos += 16;
    // Compared against the remaining bytes rather than pos + captured, so a huge captured length
    // cannot overflow.
    if (captured > data.size() - pos) {
      std::fprintf(d.out, "%s frame %zu: record of %u bytes runs past the end of the file\n\n",
                   name.c_str(), frame_number, captured);
      ++d.malformed;
      break;
    }
    FrameDecode f = udp_payload(link_type, data.data() + pos, captured);
    pos += captured;
    const std::string origin =
        name + " frame " + std::to_string(frame_number) + (f.origin.empty() ? "" : ", " + f.origin);
    if (f.problem == "skip") {
      ++skipped;
      continue;
    }
    if (!f.problem.empty()) {
      std::fprintf(d.out, "%s: %s\n\n", origin.c_str(), f.problem.c_str());
      ++d.malformed;
      // The link type applies to every frame in the file, so it is reported once and the rest of
      // the file is abandoned.
      if (f.problem.rfind("unsupported link type", 0) == 0) break;
      continue;
    }
    decode(d, f.payload, f.payload_size, origin);
  }
  if (skipped > 0) {
    std::fprintf(d.out, "%s: %zu frames skipped (not IPv4/UDP)\n", name.c_str(), skipped);
  }
}

// A file holding one datagram as it travels (as the fuzzer's corpus does) starts with the magic.
bool is_raw_datagram(const Bytes& data) {
  // Checked after is_pcap; anything that matches neither check is treated as hex text.
  return data.size() >= 4 && wlk::wlk_get_be32(data.data()) == wlk::kWlkMagic;
}

// --- input ------------------------------------------------------------------------------------

bool read_all(FILE* f, Bytes* data) {
  // Reads in 64 KiB chunks until end of file or error; only a stream error makes it return false.
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
    data->insert(data->end(), chunk, chunk + n);
  return std::ferror(f) == 0;
}

void usage(FILE* out) {
  std::fputs(
      "usage: wlk-decode [-r] [FILE...]\n"
      "Prints group datagrams readably. Each FILE (standard input when none is given, or \"-\")\n"
      "is a pcap capture, one raw datagram, or hex text with one datagram per line.\n"
      "  -r  print attribute values as they travel (scrambled)\n",
      out);
}

}  // namespace

// An argument of "-" alone names standard input, because only arguments longer than one character
// are taken as options; after "--", every argument is a file name.
int main(int argc, char** argv) {
  Decoder d;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "-h" || arg == "--help")) {
      usage(stdout);
      return 0;
    } else if (!options_done && arg == "-r") {
      d.raw_values = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "wlk-decode: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  // With no file names, standard input is read once.
  if (files.empty()) files.push_back("-");

  bool read_failed = false;
  for (const std::string& name : files) {
    Bytes data;
    const bool from_stdin = name == "-";
    FILE* f = from_stdin ? stdin : std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "wlk-decode: cannot open %s: %s\n", name.c_str(), std::strerror(errno));
      read_failed = true;
      continue;
    }
    const bool ok = read_all(f, &data);
    // Standard input is left open, and only named files are closed.
    if (!from_stdin) std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "wlk-decode: cannot read %s\n", name.c_str());
      read_failed = true;
      continue;
    }
    const std::string label = from_stdin ? "stdin" : name;
    if (is_pcap(data)) {
      decode_pcap(d, data, label);
    } else if (is_raw_datagram(data)) {
      decode(d, data.data(), data.size(), label);
    } else {
      decode_hex_text(d, data, label);
    }
  }
  std::fflush(stdout);
  // An unreadable input takes precedence over malformed datagrams in the exit status.
  if (read_failed) return 2;
  return d.malformed > 0 ? 1 : 0;
}
