// Runs build/wlk-decode over datagrams made by the daemon's encoder, written as hex text and as
// small pcap captures, and over malformed input.
#include "protocol/packet.h"
#include "protocol/records.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wlk {
namespace {

using Bytes = std::vector<uint8_t>;

// Sender MAC given to every packet and reused as the Ethernet and cooked-capture source address;
// the decoder reports it as "sender 00:11:22:aa:bb:cc".
const uint8_t kSender[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};

// Builds a MASTER_REQUEST with sequence 7 and three text attributes, scrambles the values, and
// encodes it with the given auth mode and an empty key, which is why the tests expect it to verify
// under the empty key; with mode 1 it comes to 83 bytes.
Bytes master_request(int mode) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kSender);
  p->header[kOffCode] = MASTER_REQUEST;
  p->header[kOffSequence] = 7;
  wlk_packet_add_text(p.get(), ATTR_SSID, "corvane");
  wlk_packet_add_text(p.get(), ATTR_THRESHOLD, "65");
  wlk_packet_add_text(p.get(), ATTR_MEMBER_MAC, "00:11:22:33:44:55");
  wlk_scramble_values(p.get());
  Bytes out(kWlkBufferSize);
  // The buffer is sized to the largest datagram before encoding, then cut to the byte count the
  // encoder returns.
  out.resize(wlk_packet_encode(*p, out.data(), mode, nullptr, 0));
  return out;
}

// Builds an unsequenced DATA_SYN with four text attributes, encoded with auth mode 0 and no key;
// the malformed-input test shows it as 90 bytes.
Bytes data_syn() {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kSender);
  p->header[kOffCode] = DATA_SYN;
  wlk_packet_add_text(p.get(), ATTR_ENTRY_CNT, "1");
  wlk_packet_add_text(p.get(), ATTR_MAC, "66:77:88:99:aa:bb");
  wlk_packet_add_text(p.get(), ATTR_BAND, "wifia0");
  wlk_packet_add_text(p.get(), ATTR_RSSI, "61");
  wlk_scramble_values(p.get());
  Bytes out(kWlkBufferSize);
  out.resize(wlk_packet_encode(*p, out.data(), 0, nullptr, 0));
  return out;
}

// Writes each byte as two lowercase hex digits with the separator only between bytes, so {0x0a,
// 0xff} with " " becomes "0a ff"; the three-char buffer holds the two digits plus the terminator.
std::string hex_line(const Bytes& b, const char* separator) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(two, sizeof(two), "%02x", b[i]);
    if (i > 0) s += separator;
    s += two;
  }
  return s;
}

// Appends a 16-bit value in the chosen byte order: 0x0800 gives 08 00 big-endian and 00 08
// little-endian.
void put16(Bytes* b, uint16_t v, bool big) {
  if (big) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
  } else {
    b->push_back(static_cast<uint8_t>(v));
    b->push_back(static_cast<uint8_t>(v >> 8));
  }
}
// Splits the value into 16-bit halves, high half first for big-endian and low half first
// otherwise, so 0xa1b2c3d4 little-endian comes out d4 c3 b2 a1.
void put32(Bytes* b, uint32_t v, bool big) {
  if (big) {
    put16(b, static_cast<uint16_t>(v >> 16), true);
    put16(b, static_cast<uint16_t>(v), true);
  } else {
    put16(b, static_cast<uint16_t>(v), false);
    put16(b, static_cast<uint16_t>(v >> 16), false);
  }
}

// An IPv4/UDP packet from 192.0.2.7:40000 to 255.255.255.255:64512 carrying the payload.
Bytes ip_udp(const Bytes& payload) {
  Bytes ip;
  ip.push_back(0x45);
  ip.push_back(0);
  // 0x45 above is IPv4 with a 20-byte header; the total length counts that header, the 8-byte UDP
  // header and the payload, and sits at IP offset 2, which the malformed test overwrites.
  put16(&ip, static_cast<uint16_t>(20 + 8 + payload.size()), true);
  // These four bytes put the flags at IP offset 6, where the fragment case sets 0x20.
  put32(&ip, 0, true);  // id, flags, fragment offset
  ip.push_back(64);
  // TTL 64, then protocol 17 for UDP; the header checksum stays zero.
  ip.push_back(17);
  put16(&ip, 0, true);
  for (uint8_t b : {192, 0, 2, 7, 255, 255, 255, 255}) ip.push_back(b);
  put16(&ip, 40000, true);
  put16(&ip, 64512, true);
  // UDP length covers its own 8-byte header plus the payload; the UDP checksum is left zero.
  put16(&ip, static_cast<uint16_t>(8 + payload.size()), true);
  put16(&ip, 0, true);
  ip.insert(ip.end(), payload.begin(), payload.end());
  return ip;
}

// Broadcast destination, kSender as source, then the ethertype, so the IP packet starts at frame
// offset 14; 0x0806 is used to make an ARP frame that should be skipped.
Bytes ethernet(const Bytes& ip, uint16_t ethertype = 0x0800) {
  Bytes f(6, 0xff);
  f.insert(f.end(), kSender, kSender + 6);
  put16(&f, ethertype, true);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// Linux cooked header of 16 bytes: packet type, hardware type, address length 6, an 8-byte address
// field whose last two bytes are zero, then the IPv4 protocol.
Bytes linux_cooked(const Bytes& ip) {
  Bytes f;
  put16(&f, 0, true);  // packet type: to us
  put16(&f, 1, true);  // ARPHRD_ETHER
  put16(&f, 6, true);
  f.insert(f.end(), kSender, kSender + 6);
  put16(&f, 0, true);
  put16(&f, 0x0800, true);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// Writes a pcap file in either byte order so the reader must detect it from the magic: version
// 2.4, zero zone and accuracy, snap length 65535, then per frame a 16-byte record header with
// captured and original lengths equal.
Bytes pcap(uint32_t link_type, const std::vector<Bytes>& frames, bool big = false) {
  Bytes file;
  put32(&file, 0xa1b2c3d4, big);
  put16(&file, 2, big);
  put16(&file, 4, big);
  put32(&file, 0, big);
  put32(&file, 0, big);
  put32(&file, 65535, big);
  put32(&file, link_type, big);
  for (const Bytes& f : frames) {
    put32(&file, 1700000000, big);
    put32(&file, 0, big);
    put32(&file, static_cast<uint32_t>(f.size()), big);
    put32(&file, static_cast<uint32_t>(f.size()), big);
    file.insert(file.end(), f.begin(), f.end());
  }
  return file;
}

class WlkDecode : public testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("WLK_BUILD_DIR");
    tool_ = std::string(build != nullptr ? build : ".") + "/wlk-decode";
    // Skips rather than fails when the tool has not been built in WLK_BUILD_DIR, or in the current
    // directory if that is unset.
    if (access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << tool_ << " is not built";
    char tmpl[] = "/tmp/wlk_decode_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Only files recorded by write are removed; rmdir then succeeds only if the directory is
    // empty, and is skipped when SetUp returned before creating it.
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  std::string write(const std::string& name, const Bytes& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // On a failed open the failure is recorded and the path returned unregistered, so TearDown
    // does not try to remove it.
    if (f == nullptr) return path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    files_.push_back(path);
    return path;
  }
  std::string write_text(const std::string& name, const std::string& text) {
    return write(name, Bytes(text.begin(), text.end()));
  }

  // Runs the tool with the arguments; returns its standard output and sets status.
  std::string run(const std::string& arguments, int* status) {
    // Only the tool path is quoted here; callers quote their own file arguments. Standard error is
    // discarded, so every checked message must appear on standard output.
    std::string command = "'" + tool_ + "' " + arguments + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    // If popen fails the output is empty and status is left as the caller set it, which is why
    // callers start it at -1.
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    int raw = pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
  }

  std::string tool_;
  std::string dir_;
  std::vector<std::string> files_;
};

void expect_master_request(const std::string& out) {
  EXPECT_NE(out.find("code     19 MASTER_REQUEST"), std::string::npos) << out;
  EXPECT_NE(out.find("sequence 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("length   83\n"), std::string::npos) << out;
  EXPECT_NE(out.find("auth mode 1 (HMAC-MD5)"), std::string::npos) << out;
  EXPECT_NE(out.find("(verifies under the empty key)"), std::string::npos) << out;
  EXPECT_NE(out.find("sender   00:11:22:aa:bb:cc"), std::string::npos) << out;
  EXPECT_NE(out.find("version  3"), std::string::npos) << out;
  // Each value count is one more than the visible text: "corvane" has 7 characters and 8 value
  // bytes, "65" has 2 and 3.
  EXPECT_NE(out.find("ATTR_SSID        type 03 00 05, 8 value bytes: \"corvane\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ATTR_THRESHOLD   type 03 00 09, 3 value bytes: \"65\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("ATTR_MEMBER_MAC  type 03 00 0b, 18 value bytes: \"00:11:22:33:44:55\""),
            std::string::npos)
      << out;
}

TEST_F(WlkDecode, HexTextAndRawDatagrams) {
  const Bytes request = master_request(1);
  const std::string path =
      write_text("capture.txt", "# a master request, three ways\n" + hex_line(request, "") + "\n" +
                                    hex_line(request, " ") + "\n" + hex_line(request, ":") + "\n");
  int status = -1;
  std::string out = run("'" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  expect_master_request(out);
  EXPECT_NE(out.find("datagram 3 (" + path + " line 4)"), std::string::npos) << out;

  // A file that holds one datagram as it travels.
  out = run("'" + write("request.bin", request) + "'", &status);
  EXPECT_EQ(status, 0) << out;
  expect_master_request(out);

  // Standard input, and values as they travel with -r.
  out = run("-r < '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("(stdin line 2)"), std::string::npos) << out;
  EXPECT_NE(out.find("\"\\xbc\\xb0\\xad\\xa9\\xbe\\xb1\\xba\\xdf\""), std::string::npos) << out;
}

TEST_F(WlkDecode, ModeZeroAndATamperedAuthenticator) {
  Bytes tampered = master_request(1);
  // Flipping the low bit of the first authenticator byte must make verification fail, yet the exit
  // status stays 0, so a failed check is not counted as malformed.
  tampered[kOffAuth] ^= 1;
  const std::string path =
      write_text("two.txt", hex_line(data_syn(), " ") + "\n" + hex_line(tampered, " ") + "\n");
  int status = -1;
  std::string out = run("'" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("code     25 DATA_SYN"), std::string::npos) << out;
  EXPECT_NE(out.find("auth mode 0 (none)"), std::string::npos) << out;
  EXPECT_NE(out.find("ATTR_ENTRY_CNT   type 03 00 01, 2 value bytes: \"1\""), std::string::npos);
  EXPECT_NE(out.find("ATTR_BAND        type 03 00 03, 7 value bytes: \"wifia0\""),
            std::string::npos);
  EXPECT_NE(out.find("does NOT verify under the empty key"), std::string::npos) << out;
}

TEST_F(WlkDecode, PcapCaptures) {
  const Bytes ip = ip_udp(master_request(1));
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"ethernet.pcap", pcap(1, {ethernet(ip)})},
      {"ethernet-be.pcap", pcap(1, {ethernet(ip)}, true)},
      {"cooked.pcap", pcap(113, {linux_cooked(ip)})},
      {"raw.pcap", pcap(101, {ip})},
  };
  // The same IP packet is wrapped as Ethernet in both byte orders, as a Linux cooked frame (link
  // type 113) and as raw IP (link type 101).
  for (const auto& c : cases) {
    const std::string path = write(c.name, c.file);
    int status = -1;
    std::string out = run("'" + path + "'", &status);
    EXPECT_EQ(status, 0) << c.name << "\n" << out;
    expect_master_request(out);
    EXPECT_NE(out.find("frame 1, 192.0.2.7:40000 -> 255.255.255.255:64512): 83 bytes"),
              std::string::npos)
        << c.name << "\n"
        << out;
  }

  // Unrelated traffic is skipped quietly; Ethernet padding after a short IP packet is ignored.
  Bytes arp = ethernet(Bytes(28, 0), 0x0806);
  // The 8 zero bytes after this frame lie outside the IP total length and must not reach the
  // decoder.
  Bytes padded = ethernet(ip_udp(data_syn()));
  padded.insert(padded.end(), 8, 0);
  const std::string path = write("mixed.pcap", pcap(1, {arp, padded}));
  int status = -1;
  std::string out = run("'" + path + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("code     25 DATA_SYN"), std::string::npos) << out;
  EXPECT_NE(out.find("1 frames skipped (not IPv4/UDP)"), std::string::npos) << out;
}

// Every malformed datagram gets its own message, decoding goes on, and the status says so.
TEST_F(WlkDecode, MalformedInput) {
  Bytes bad_length = data_syn();
  // The DATA_SYN becomes 91 bytes while its length field still says 90.
  bad_length.push_back(0);  // one byte more than the length field says
  Bytes bad_attr = data_syn();
  // Byte 5 of the first attribute, which starts right after the 36-byte header.
  bad_attr[36 + 5] = 0x40;  // first attribute's length runs past the end
  Bytes bad_version = data_syn();
  bad_version[kOffVersion] = 2;
  Bytes not_ours = data_syn();
  // Overwrites the first byte of the magic, turning 0x092b1338 into 0x452b1338.
  not_ours[0] = 0x45;
  // Eight lines: a 20-byte header fragment, the four bad datagrams, "0x12", three odd digits, then
  // a good DATA_SYN whose "datagram 8" label shows decoding went on past every error.
  const std::string text = hex_line(Bytes(bad_length.begin(), bad_length.begin() + 20), "") + "\n" +
                           hex_line(bad_length, "") + "\n" + hex_line(bad_attr, "") + "\n" +
                           hex_line(bad_version, "") + "\n" + hex_line(not_ours, "") +
                           "\n0x12\n123\n" + hex_line(data_syn(), "") + "\n";
  const std::string path = write_text("bad.txt", text);
  int status = -1;
  std::string out = run("'" + path + "'", &status);
  // Exit status 1 means at least one input was malformed.
  EXPECT_EQ(status, 1) << out;
  for (const char* message : {"malformed: shorter than the 36-byte header",
                              "(differs from the 91 bytes received: receivers drop it)",
                              "malformed: attribute 1 at offset 36 has a bad length",
                              "malformed: version 2 is not 3: receivers drop it",
                              "malformed: magic 0x452b1338 is not 0x092b1338: not a group packet",
                              "'x' at column 2 is not a hex digit", "odd number of hex digits"}) {
    EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
  }
  EXPECT_NE(out.find("datagram 8 (" + path + " line 8): 90 bytes"), std::string::npos) << out;

  const Bytes good = ethernet(ip_udp(data_syn()));
  Bytes cut_udp = ethernet(ip_udp(data_syn()));
  cut_udp.resize(cut_udp.size() - 10);
  // Sets the IP total length to 0x00ff, 255 bytes, while the cut frame holds only 108 bytes of IP.
  cut_udp[14 + 2] = 0;  // IP total length says more than was captured
  cut_udp[14 + 3] = 0xff;
  Bytes fragment = ethernet(ip_udp(data_syn()));
  // 0x20 in the flags byte is the more-fragments bit.
  fragment[14 + 6] = 0x20;  // more fragments
  Bytes truncated_file = pcap(1, {good, cut_udp, fragment, good});
  // Each good frame is 14 + 20 + 8 + 90 = 132 bytes; dropping 5 bytes leaves the fourth record
  // short of its stated 132.
  truncated_file.resize(truncated_file.size() - 5);
  const std::string capture = write("bad.pcap", truncated_file);
  out = run("'" + capture + "'", &status);
  EXPECT_EQ(status, 1) << out;
  for (const char* message :
       {"UDP datagram cut short by the capture", "fragments are not reassembled",
        "frame 4: record of 132 bytes runs past the end of the file"}) {
    EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
  }
  // The first, intact frame is still decoded despite the later errors.
  EXPECT_NE(out.find("code     25 DATA_SYN"), std::string::npos) << out;

  // A little-endian magic and version 2, but only 6 of the 24 header bytes.
  out = run("'" + write("tiny.pcap", Bytes{0xd4, 0xc3, 0xb2, 0xa1, 2, 0}) + "'", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("pcap file header cut short"), std::string::npos) << out;

  out = run("'" + dir_ + "/missing'", &status);
  // A file that cannot be opened gives status 2, kept apart from the 1 used for malformed content.
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace wlk
