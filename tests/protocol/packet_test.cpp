/*
 * Tests the wlk packet layer: building packets with wlk_packet_new or wlk_packet_create and the
 * attribute adders, encoding them into a fixed buffer with an optional HMAC-MD5 authenticator,
 * parsing datagrams back, walking attributes, name lookups, hex dumps, the header check, and the
 * record fitter that spreads text records over packets. Encoded bytes are compared with hand-built
 * layouts, so the tests also fix the wire format. The header is 36 bytes, with a big-endian total
 * length at bytes 6 and 7, a 16-byte authenticator from byte 12 and the sender MAC at bytes 28 to
 * 33. Each attribute is a type-length byte, the type bytes, then a big-endian length that counts
 * the whole attribute.
 */
#include "protocol/packet.h"

#include "fakes/log_capture.h"
#include "frame/text.h"
#include "protocol/md5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace wlk {
namespace {

// The sender MAC that wlk_packet_new copies into header bytes 28 to 33.
const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};

// Encodes with no key into a full-size buffer and trims the buffer to the returned length; a
// return of 0 yields an empty vector.
std::vector<uint8_t> encode(const WlkPacket& packet, int mode = 0) {
  std::vector<uint8_t> buffer(kWlkBufferSize);
  size_t n = wlk_packet_encode(packet, buffer.data(), mode, nullptr, 0);
  buffer.resize(n);
  return buffer;
}

// Parses and reports what went to standard error.
int parse(WlkPacket* packet, const std::vector<uint8_t>& data, std::string* err) {
  // Capturing around the parse call alone lets tests assert the parser's exact stderr text, or
  // that it printed nothing.
  testing::internal::CaptureStderr();
  int result = wlk_packet_parse(packet, data.data(), data.size());
  *err = testing::internal::GetCapturedStderr();
  return result;
}

// The one message the parser prints for each framing fault in LengthErrors.
const std::string kLengthError = "Length error while parsing wlk packet!\n";

TEST(Packet, EmptyPacketIsTheBareHeader) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  ASSERT_NE(p, nullptr);
  // A fresh packet has the big-endian total length 0x0024 = 36 at bytes 6 and 7, and zeros in the
  // other fields shown here.
  std::vector<uint8_t> expected = {0x09, 0x2B, 0x13, 0x38, 0, 0, 0x00, 0x24, 0, 0, 0, 0};
  expected.resize(28, 0);  // authenticator
  // Bytes 28 to 33 hold the sender MAC and the last two bytes are 3 and 0, which makes 36 bytes in
  // all.
  expected.insert(expected.end(), kMac, kMac + 6);
  expected.push_back(3);
  expected.push_back(0);
  EXPECT_EQ(encode(*p), expected);
  // The computed size agrees with what encode wrote for a packet with no attributes.
  EXPECT_EQ(wlk_packet_encoded_size(*p), 36u);

  // Without a sender MAC the field stays zero; create and new are the same.
  WlkPacketPtr bare = wlk_packet_create(kWlkVersion, nullptr);
  // With a null MAC, bytes 28 to 33 must stay zero.
  std::vector<uint8_t> bytes = encode(*bare);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 34),
            std::vector<uint8_t>(6, 0));
}

TEST(Packet, TextAttributeEncoding) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  // The adders return 1 on success and 0 on refusal.
  ASSERT_EQ(wlk_packet_add_text(p.get(), ATTR_SSID, "abc"), 1);
  std::vector<uint8_t> bytes = encode(*p);
  // 36 header bytes plus 10 for the attribute: 1 type-length byte, 3 type bytes, 2 length bytes,
  // and "abc" with its terminating zero.
  ASSERT_EQ(bytes.size(), 46u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.end()),
            (std::vector<uint8_t>{0x03, 0x03, 0x00, 0x05, 0x00, 0x0A, 0x61, 0x62, 0x63, 0x00}));
  // The header length field now says the full 46.
  EXPECT_EQ(bytes[6], 0x00);
  EXPECT_EQ(bytes[7], 46);
}

TEST(Packet, AttributeWithoutValueRoundTrips) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  const uint8_t junk[4] = {1, 2, 3, 4};
  ASSERT_EQ(wlk_packet_add_attr(p.get(), 3, ATTR_MAC.bytes, 0, junk), 1);      // length 0
  ASSERT_EQ(wlk_packet_add_attr(p.get(), 3, ATTR_BAND.bytes, -5, junk), 1);    // length < 1
  ASSERT_EQ(wlk_packet_add_attr(p.get(), 3, ATTR_RSSI.bytes, 4, nullptr), 1);  // no value
  std::vector<uint8_t> bytes = encode(*p);
  // Each valueless attribute encodes as 1 + 3 + 2 = 6 bytes, whatever length or pointer was
  // passed.
  ASSERT_EQ(bytes.size(), 36u + 3 * 6);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 36, bytes.begin() + 42),
            (std::vector<uint8_t>{0x03, 0x03, 0x00, 0x02, 0x00, 0x06}));

  WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
  std::string err;
  ASSERT_EQ(parse(back.get(), bytes, &err), 0);
  EXPECT_EQ(err, "");
  // The parser keeps zero-value attributes as entries with empty values instead of dropping them.
  ASSERT_EQ(back->attrs.size(), 3u);
  for (const WlkAttr& a : back->attrs) {
    EXPECT_EQ(a.type_length, 3);
    EXPECT_EQ(a.value_length(), 0);
    EXPECT_TRUE(a.value.empty());
  }
  // The third attribute keeps its own type, ending in 0x04, so order and type survive the round
  // trip.
  EXPECT_EQ(back->attrs[2].type[2], 0x04);
}

TEST(Packet, AddAttrRefusesWhatCannotBeMade) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  const uint8_t v[1] = {'x'};
  const uint8_t long_type[32] = {};
  // A negative type length, a null type, a 32-byte type, a null packet and null text are each
  // refused with 0 and add nothing; 31 is accepted.
  EXPECT_EQ(wlk_packet_add_attr(p.get(), -1, ATTR_MAC.bytes, 1, v), 0);
  EXPECT_EQ(wlk_packet_add_attr(p.get(), 3, nullptr, 1, v), 0);
  EXPECT_EQ(wlk_packet_add_attr(p.get(), 32, long_type, 1, v), 0);
  EXPECT_EQ(wlk_packet_add_attr(nullptr, 3, ATTR_MAC.bytes, 1, v), 0);
  EXPECT_EQ(wlk_packet_add_text(p.get(), ATTR_MAC, nullptr), 0);
  EXPECT_TRUE(p->attrs.empty());
  EXPECT_EQ(wlk_packet_add_attr(p.get(), 31, long_type, 1, v), 1);
}

TEST(Packet, ParserRefusesOtherVersionsSilently) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  wlk_packet_add_text(p.get(), ATTR_MAC, "00:11:22:33:44:55");
  std::vector<uint8_t> bytes = encode(*p);
  // Any other version makes the parser return -1 with no stderr output and no attributes added.
  for (uint8_t version : {0, 2, 4, 255}) {
    bytes[kOffVersion] = version;
    WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
    std::string err;
    EXPECT_EQ(parse(back.get(), bytes, &err), -1);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(back->attrs.empty());
  }
}

// Datagrams whose attribute framing does not add up. Each keeps the one good attribute that
// precedes the broken one.
TEST(Packet, LengthErrors) {
  WlkPacketPtr good = wlk_packet_new(kWlkVersion, kMac);
  wlk_packet_add_text(good.get(), ATTR_BAND, "wifia0");
  // The band attribute is 13 bytes: 6 framing bytes plus "wifia0" with its zero, which is the
  // value length of 7 checked below.
  const std::vector<uint8_t> head = encode(*good);  // header + one 13-byte attribute

  const struct {
    const char* name;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"length past the end", {0x03, 0x03, 0x00, 0x02, 0x00, 0x0A, 'a', 'b'}},
      {"length below its own fields", {0x03, 0x03, 0x00, 0x02, 0x00, 0x05, 'a'}},
      {"length zero", {0x03, 0x03, 0x00, 0x02, 0x00, 0x00}},
      {"length field cut off", {0x03, 0x03, 0x00, 0x02, 0x00}},
      {"type cut off", {0x03, 0x03}},
      {"lone type length byte", {0x03}},
      {"type longer than 31 bytes",
       [] {
         // Type-length byte 32, thirty-two type bytes, then a length of 35 that exactly covers the
         // attribute, so only the type length is at fault.
         std::vector<uint8_t> t(1 + 32 + 2, 0);
         t[0] = 32;
         t[33] = 0;
         t[34] = 35;
         return t;
       }()},
  };
  // The parser stops at the broken attribute, returns -1 and prints the length error once, but
  // keeps the good attribute it already parsed.
  for (const auto& c : cases) {
    std::vector<uint8_t> data = head;
    data.insert(data.end(), c.tail.begin(), c.tail.end());
    WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
    std::string err;
    EXPECT_EQ(parse(back.get(), data, &err), -1) << c.name;
    EXPECT_EQ(err, kLengthError) << c.name;
    ASSERT_EQ(back->attrs.size(), 1u) << c.name;
    EXPECT_EQ(back->attrs[0].value_length(), 7) << c.name;
  }

  // A datagram shorter than the header is refused without reading past it.
  WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
  std::string err;
  // Twenty bytes is less than the 36-byte header.
  EXPECT_EQ(parse(back.get(), std::vector<uint8_t>(head.begin(), head.begin() + 20), &err), -1);
}

TEST(Packet, ParserTakesTheReceivedHeader) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  // A nonzero code and sequence, with mode 1 setting the flags and authenticator, give the parser
  // header fields that it must copy as received.
  p->header[kOffCode] = DATA_SYN;
  p->header[kOffSequence] = 0x7f;
  wlk_packet_add_text(p.get(), ATTR_ENTRY_CNT, "0");
  std::vector<uint8_t> bytes = encode(*p, 1);
  WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
  std::string err;
  ASSERT_EQ(parse(back.get(), bytes, &err), 0);
  // The parsed header equals the received bytes, flags and authenticator included.
  EXPECT_EQ(0, std::memcmp(back->header, bytes.data(), kWlkHeaderSize));
}

TEST(Packet, ModeOneAuthenticatesUnderTheKey) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  p->header[kOffCode] = MASTER_REQUEST;
  wlk_packet_add_text(p.get(), ATTR_THRESHOLD, "65");
  wlk_packet_add_text(p.get(), ATTR_MEMBER_MAC, "00:11:22:33:44:55");
  // A copy taken before encoding, used to show that encode leaves the header untouched.
  const WlkPacket before = *p;

  std::vector<uint8_t> bytes = encode(*p, 1);
  // Mode 1 sets bit 4 of the flags byte; a fresh packet has the other bits clear, which gives
  // 0x10.
  EXPECT_EQ(bytes[kOffFlags], 0x10);
  std::vector<uint8_t> zeroed = bytes;
  // The authenticator is the HMAC-MD5 of the whole datagram with its 16 authenticator bytes
  // zeroed; a null key of length 0 is the empty key.
  std::memset(zeroed.data() + kOffAuth, 0, 16);
  uint8_t digest[16];
  hmac_md5(zeroed.data(), zeroed.size(), nullptr, 0, digest);
  EXPECT_EQ(0, std::memcmp(bytes.data() + kOffAuth, digest, 16));
  EXPECT_EQ(encode(*p, 1), bytes);  // the packet is not changed by encoding
  EXPECT_EQ(0, std::memcmp(p->header, before.header, kWlkHeaderSize));

  // A non-empty key changes the authenticator accordingly.
  std::vector<uint8_t> keyed(kWlkBufferSize);
  const uint8_t key[3] = {'k', 'e', 'y'};
  size_t n = wlk_packet_encode(*p, keyed.data(), 1, key, sizeof(key));
  keyed.resize(n);
  // The same zeroed datagram, because the key changes only the authenticator bytes.
  hmac_md5(zeroed.data(), zeroed.size(), key, sizeof(key), digest);
  EXPECT_EQ(0, std::memcmp(keyed.data() + kOffAuth, digest, 16));
}

TEST(Packet, OtherModesLeaveThePacketUnauthenticated) {
  // A header that arrived with every flag bit and authenticator byte set: encoding clears the
  // mode bits, bit 7 and the authenticator, and keeps the low reserved bits as they were.
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  // With flags 0xFF, clearing bits 4 to 7 leaves 0x0F, and mode 1 then adds 0x10 to give 0x1F.
  p->header[kOffFlags] = 0xFF;
  std::memset(p->header + kOffAuth, 0xAB, 16);
  wlk_packet_add_text(p.get(), ATTR_MAC, "aa:bb:cc:dd:ee:ff");
  // Of the modes tried, only 1 authenticates; 257 is 0x101 and 16 is 0x10, yet neither acts as
  // mode 1.
  for (int mode : {0, 2, 3, 7, -1, 16, 257}) {
    std::vector<uint8_t> bytes = encode(*p, mode);
    EXPECT_EQ(bytes[kOffFlags], 0x0F) << mode;
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kOffAuth, bytes.begin() + kOffAuth + 16),
              std::vector<uint8_t>(16, 0))
        << mode;
  }
  EXPECT_EQ(encode(*p, 1)[kOffFlags], 0x1F);
}

TEST(Packet, EncodeRefusesAPacketThatDoesNotFitTheBuffer) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  // 36 + 3964: exactly the buffer.
  std::vector<uint8_t> value(3964 - 6, 'v');
  ASSERT_EQ(wlk_packet_add_attr(p.get(), 3, ATTR_SSID.bytes, static_cast<int>(value.size()),
                                value.data()),
            1);
  EXPECT_EQ(encode(*p).size(), kWlkBufferSize);

  // One more empty attribute puts the size 6 bytes past the buffer.
  ASSERT_EQ(wlk_packet_add_attr(p.get(), 3, ATTR_MAC.bytes, 0, nullptr), 1);
  EXPECT_EQ(wlk_packet_encoded_size(*p), kWlkBufferSize + 6);
  std::vector<uint8_t> buffer(kWlkBufferSize, 0x5A);
  // Encode returns 0 and writes no byte, as the untouched 0x5A fill shows.
  EXPECT_EQ(wlk_packet_encode(*p, buffer.data(), 1, nullptr, 0), 0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(kWlkBufferSize, 0x5A));  // nothing written
}

// Records, for each attribute, the context pointer, the packet's attribute count, the type length
// and last type byte, the value length and, if there is one, the value read as a C string.
int record_walk(WlkEndpoint* context, void* argument, WlkPacket* packet, uint8_t type_length,
                const uint8_t* type, uint16_t value_length, uint8_t* value) {
  auto* seen = static_cast<std::vector<std::string>*>(argument);
  std::string s = std::to_string(reinterpret_cast<uintptr_t>(context)) + " " +
                  std::to_string(packet->attrs.size()) + " " + std::to_string(type_length) + ":" +
                  std::to_string(type[type_length - 1]) + " " + std::to_string(value_length);
  // Text values carry their terminating zero, so they read as C strings; a valueless attribute
  // arrives with a null value and adds no text.
  if (value != nullptr) s += " " + std::string(reinterpret_cast<char*>(value));
  seen->push_back(s);
  return 0;
}

TEST(Packet, ForeachWalksInOrder) {
  WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
  wlk_packet_add_text(p.get(), ATTR_ENTRY_CNT, "1");
  wlk_packet_add_attr(p.get(), 3, ATTR_MAC.bytes, 0, nullptr);
  wlk_packet_add_text(p.get(), ATTR_RSSI, "65");
  std::vector<std::string> seen;
  // A made-up pointer that is never dereferenced, to show the context passes through unchanged.
  auto* context = reinterpret_cast<WlkEndpoint*>(uintptr_t{42});
  EXPECT_EQ(wlk_packet_foreach_attr(context, p.get(), record_walk, &seen), 3);
  // "2 1" is the length of "1" plus its zero, "3 65" the same for "65"; the valueless MAC shows 0
  // and no text.
  EXPECT_EQ(seen, (std::vector<std::string>{"42 3 3:1 2 1", "42 3 3:2 0", "42 3 3:4 3 65"}));
  // With no callback the walk still counts the attributes; a null packet counts 0.
  EXPECT_EQ(wlk_packet_foreach_attr(context, p.get(), nullptr, nullptr), 3);
  EXPECT_EQ(wlk_packet_foreach_attr(context, nullptr, record_walk, &seen), 0);
}

TEST(Packet, RandomRoundTrips) {
  const unsigned seed = std::random_device{}();
  std::printf("Packet.RandomRoundTrips seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
    p->header[kOffCode] = static_cast<uint8_t>(rng());
    p->header[kOffSequence] = static_cast<uint8_t>(rng());
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      uint8_t type[kWlkMaxTypeLength];
      // Type lengths run from 0 to kWlkMaxTypeLength inclusive, so an empty type is covered;
      // random bytes past the length go unused.
      const int type_length = static_cast<int>(rng() % (kWlkMaxTypeLength + 1));
      for (auto& b : type) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> value(rng() % 120);
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(wlk_packet_add_attr(p.get(), type_length, type, static_cast<int>(value.size()),
                                    value.data()),
                1);
    }
    // Modes 0, 1 and 2, so about a third of the rounds carry an authenticator that re-encoding
    // must reproduce.
    const int mode = static_cast<int>(rng() % 3);
    std::vector<uint8_t> bytes = encode(*p, mode);
    // wlk_packet_encoded_size must match what encode wrote, whatever the contents.
    ASSERT_EQ(bytes.size(), wlk_packet_encoded_size(*p)) << "seed " << seed;
    WlkPacketPtr back = wlk_packet_create(kWlkVersion, nullptr);
    std::string err;
    ASSERT_EQ(parse(back.get(), bytes, &err), 0) << "seed " << seed << " round " << round;
    ASSERT_EQ(back->attrs.size(), p->attrs.size());
    for (size_t i = 0; i < p->attrs.size(); ++i) {
      const WlkAttr& a = p->attrs[i];
      const WlkAttr& b = back->attrs[i];
      ASSERT_EQ(a.type_length, b.type_length);
      ASSERT_EQ(0, std::memcmp(a.type, b.type, a.type_length));
      ASSERT_EQ(a.value, b.value) << "seed " << seed << " round " << round << " attr " << i;
    }
    // Re-encoding what was parsed gives the same datagram.
    EXPECT_EQ(encode(*back, mode), bytes) << "seed " << seed << " round " << round;
  }
}

TEST(Packet, Names) {
  // Unassigned codes give null, both gaps such as 21 and 22 between named codes and values outside
  // their range such as 0, 33 and 255.
  EXPECT_STREQ(wlk_code_name(19), "MASTER_REQUEST");
  EXPECT_STREQ(wlk_code_name(25), "DATA_SYN");
  EXPECT_STREQ(wlk_code_name(32), "CORVANE_SAVINGDATA_RESPONSE");
  for (int unused : {0, 18, 21, 22, 33, 255})
    EXPECT_EQ(wlk_code_name(static_cast<uint8_t>(unused)), nullptr);
  // Attribute names are looked up by the last type byte alone.
  EXPECT_STREQ(wlk_attr_name(ATTR_ENTRY_CNT.bytes[2]), "ATTR_ENTRY_CNT");
  EXPECT_STREQ(wlk_attr_name(ATTR_MEMBER_MAC.bytes[2]), "ATTR_MEMBER_MAC");
  EXPECT_EQ(wlk_attr_name(0x0a), nullptr);
  EXPECT_EQ(wlk_attr_name(0x00), nullptr);
}

TEST(Packet, HexDump) {
  std::vector<uint8_t> bytes(18);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  // Sixteen uppercase bytes per line, each followed by a space; the 18-byte dump breaks after FF,
  // and the wrapped values 0x100 and 0x101 print as 00 and 01.
  testing::internal::CaptureStdout();
  wlk_hex_dump(bytes.size(), bytes.data());
  wlk_hex_dump(2, bytes.data());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \n"
            "00 01 \n"
            "F0 F1 \n");
}

// Each record holds a MAC built from i, distinct up to 65535, plus band and RSSI; with 6 framing
// bytes and a zero, the 17-character MAC takes 24 bytes, "wifia0" 13 and "65" 9.
std::vector<WlkRecord> station_records(size_t n) {
  std::vector<WlkRecord> records;
  for (size_t i = 0; i < n; ++i) {
    records.push_back({{kAttrMac, strprintf("00:11:22:33:%02zx:%02zx", i >> 8, i & 0xff)},
                       {kAttrBand, "wifia0"},
                       {kAttrRssi, "65"}});
  }
  return records;
}

// Encodes the packets of a fitted list and checks each against the buffer; returns the texts of
// all their attributes in order.
std::vector<std::string> encode_all(const std::vector<WlkListPacket>& packets) {
  std::vector<std::string> texts;
  for (const WlkListPacket& lp : packets) {
    WlkPacketPtr p = wlk_packet_new(kWlkVersion, kMac);
    // Each fitted packet must take its texts and encode to a non-empty datagram that fits the
    // buffer.
    EXPECT_TRUE(wlk_add_texts(p.get(), lp.attrs));
    const size_t size = encode(*p).size();
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, kWlkBufferSize);
    for (const WlkText& t : lp.attrs) texts.push_back(std::to_string(t.num) + "=" + t.text);
  }
  return texts;
}

// One packet: as many whole records as fit, the count saying how many went, and a log line for
// the cut. Each record here takes 24 + 13 + 9 = 46 bytes, so 85 fit beside a count of up to four
// digits ((4000 - 36 - 11) / 46 and (4000 - 36 - 9) / 46 are both 85).
TEST(RecordFitter, OnePacketFillsToTheBufferAndSaysWhatWent) {
  // 0 and 5 fit whole, 85 fills the packet exactly, and 86 and 1000 overflow by one and by many.
  for (size_t total : {0u, 5u, 85u, 86u, 1000u}) {
    LogCapture log;
    WlkFitOptions fit;
    fit.operation = "WLK_SyncDataToSlaves";
    const std::vector<WlkListPacket> packets = wlk_fit_records(fit, station_records(total));
    ASSERT_EQ(packets.size(), 1u);
    const size_t sent = std::min<size_t>(total, 85);
    EXPECT_EQ(packets[0].records, sent) << total;
    EXPECT_EQ(packets[0].attrs.front().num, kAttrEntryCnt);
    EXPECT_EQ(packets[0].attrs.front().text, std::to_string(sent));
    // One count attribute plus three per record that went.
    EXPECT_EQ(packets[0].attrs.size(), 1 + 3 * sent);
    encode_all(packets);
    // The log line appears only when records were cut.
    EXPECT_EQ(log.text(), sent < total ? strprintf("WLK_SyncDataToSlaves: only %zu of %zu records "
                                                   "fit in one packet\n",
                                                   sent, total)
                                       : "");
  }
}

// Several packets: every record goes, whole and in order; only the first packet carries the
// count, and it counts the whole list.
TEST(RecordFitter, ManyPacketsCarryTheWholeListInOrder) {
  for (size_t total : {1u, 85u, 86u, 200u, 4096u}) {
    WlkFitOptions fit;
    // With max_packets 0 the fitter uses as many packets as it needs, as records_seen reaching
    // total shows; leading_bytes reserves 10 bytes in each packet.
    fit.max_packets = 0;
    fit.leading_bytes = 10;
    const std::vector<WlkRecord> records = station_records(total);
    const std::vector<WlkListPacket> packets = wlk_fit_records(fit, records);
    size_t records_seen = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      records_seen += packets[i].records;
      // Only the first packet begins with the count attribute.
      EXPECT_EQ(packets[i].attrs.front().num == kAttrEntryCnt, i == 0) << total << " " << i;
      // The bare header, plus the 10 reserved bytes, plus each text attribute's encoded size must
      // stay within the buffer.
      EXPECT_LE(
          wlk_packet_encoded_size(WlkPacket()) + 10 +
              [&] {
                size_t n = 0;
                for (const WlkText& t : packets[i].attrs) n += wlk_text_attr_size(t.text.size());
                return n;
              }(),
          kWlkBufferSize);
    }
    EXPECT_EQ(records_seen, total);
    EXPECT_EQ(packets[0].attrs.front().text, std::to_string(total));
    // Attribute number 1 is the count holding the whole total, and the records follow in order
    // across packet boundaries.
    std::vector<std::string> expected = {"1=" + std::to_string(total)};
    for (const WlkRecord& r : records)
      for (const WlkText& t : r) expected.push_back(std::to_string(t.num) + "=" + t.text);
    EXPECT_EQ(encode_all(packets), expected) << total;
  }
}

TEST(RecordFitter, CountTextIsKeptOnlyWhenEveryRecordGoes) {
  WlkFitOptions fit;
  // A caller's count text such as "03" is kept as it is when all three records fit; when 1000
  // records are cut to 85, the number that went replaces it.
  fit.count_text = "03";
  EXPECT_EQ(wlk_fit_records(fit, station_records(3)).front().attrs.front().text, "03");
  fit.count_text = "1000";
  LogCapture log;
  EXPECT_EQ(wlk_fit_records(fit, station_records(1000)).front().attrs.front().text, "85");
  // With no records, the chosen count attribute goes alone with text "0", since count_text was
  // cleared.
  fit.count = kAttrDeauthCnt;
  fit.count_text.clear();
  const WlkListPacket empty = wlk_fit_records(fit, {}).front();
  ASSERT_EQ(empty.attrs.size(), 1u);
  EXPECT_EQ(empty.attrs[0].num, kAttrDeauthCnt);
  EXPECT_EQ(empty.attrs[0].text, "0");
}

// The header test every receiver (the endpoint, the decoder, the fuzzer) applies.
TEST(Packet, HeaderCheck) {
  // A fresh packet encodes to exactly the 36-byte header, whose length field says 36.
  std::vector<uint8_t> good = encode(*wlk_packet_new(kWlkVersion, kMac));
  ASSERT_EQ(good.size(), kWlkHeaderSize);
  EXPECT_EQ(wlk_check_header(good.data(), good.size()), WlkHeaderFault::kNone);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    WlkHeaderFault fault;
  };
  std::vector<Case> cases;
  // One byte short of the header.
  cases.push_back(
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 35), WlkHeaderFault::kShort});
  std::vector<uint8_t> b = good;
  // Changing the first byte breaks the fixed leading bytes.
  b[0] = 0x0a;
  cases.push_back({"magic", b, WlkHeaderFault::kMagic});
  b = good;
  b[kOffVersion] = 2;
  cases.push_back({"version", b, WlkHeaderFault::kVersion});
  b = good;
  // 37 bytes against a length field of 36, so the length must match exactly, not merely cover the
  // header.
  b.push_back(0);
  cases.push_back({"one byte more than the length field says", b, WlkHeaderFault::kLength});
  for (const Case& c : cases)
    EXPECT_EQ(wlk_check_header(c.bytes.data(), c.bytes.size()), c.fault) << c.what;
  // A null pointer with size 0 counts as short.
  EXPECT_EQ(wlk_check_header(nullptr, 0), WlkHeaderFault::kShort);
}

}  // namespace
}  // namespace wlk
