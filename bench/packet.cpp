// Packet and authenticator speed: encode plus parse of a full DATA_SYN (as many station records
// as fit the 4000-byte buffer), and MD5 throughput over 8 KiB blocks.
//
// usage: bench_packet [--md5-only] [seconds per measurement, default 2]
// Prints one "name value unit" line per figure so that scripts can pick them up. Rates are per
// second of the process's CPU time, as `openssl speed` counts them, so that other work on the
// machine does not bend the figures.
#include "protocol/packet.h"

#include "protocol/md5.h"
#include "protocol/records.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A DATA_SYN filled the way the master fills it: a count, then whole station records while they
// fit, values scrambled.
wlk::WlkPacketPtr full_data_syn(size_t* records) {
  wlk::WlkPacketPtr p = wlk::wlk_packet_new(wlk::kWlkVersion, nullptr);
  wlk::wlk_set_header(p.get(), wlk::DATA_SYN, 0);
  std::vector<wlk::WlkRecord> list;
  for (size_t i = 0; i < 1000; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof(mac), "00:11:22:33:%02zx:%02zx", i >> 8 & 0xff, i & 0xff);
    list.push_back({{wlk::kAttrMac, mac}, {wlk::kAttrBand, "wifia0"}, {wlk::kAttrRssi, "65"}});
  }
  wlk::WlkFitOptions fit;
  fit.operation = "bench";
  const std::vector<wlk::WlkListPacket> packets = wlk::wlk_fit_records(fit, list);
  wlk::wlk_add_texts(p.get(), packets.front().attrs);
  wlk::wlk_scramble_values(p.get());
  *records = packets.front().records;
  return p;
}

void bench_encode_parse(double budget, int mode) {
  size_t records = 0;
  wlk::WlkPacketPtr packet = full_data_syn(&records);
  std::vector<uint8_t> buffer(wlk::kWlkBufferSize);
  size_t size = 0;
  long rounds = 0;
  size_t checksum = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; ++i) {
      size = wlk::wlk_packet_encode(*packet, buffer.data(), mode, nullptr, 0);
      wlk::WlkPacketPtr back = wlk::wlk_packet_create(wlk::kWlkVersion, nullptr);
      if (wlk::wlk_packet_parse(back.get(), buffer.data(), size) != 0) std::abort();
      checksum += back->attrs.size();
    }
    rounds += 256;
    elapsed = cpu_seconds() - start;
  } while (elapsed < budget);
  if (checksum != static_cast<size_t>(rounds) * (1 + 3 * records)) std::abort();
  if (mode == 0) {
    std::printf("data_syn_bytes %zu bytes\n", size);
    std::printf("data_syn_records %zu records\n", records);
  }
  std::printf("encode_parse_mode%d %.0f packets/s\n", mode, static_cast<double>(rounds) / elapsed);
}

void bench_md5(double budget) {
  std::vector<uint8_t> block(8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 1);
  uint8_t digest[16] = {};
  long blocks = 0;
  const double start = cpu_seconds();
  double elapsed = 0;
  do {
    // One digest per 8 KiB block, as a "speed" run over 8192-byte blocks measures it.
    for (int i = 0; i < 64; ++i) {
      wlk::md5(block.data(), block.size(), digest);
      block[0] = digest[0];
    }
    blocks += 64;
    elapsed = cpu_seconds() - start;
  } while (elapsed < budget);
  const double mb_per_s = static_cast<double>(blocks) * 8192.0 / elapsed / 1e6;
  std::printf("md5_8k %.1f MB/s\n", mb_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  bool md5_only = false;
  double budget = 2.0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--md5-only") {
      md5_only = true;
    } else if (std::atof(argv[i]) > 0) {
      budget = std::atof(argv[i]);
    }
  }
  if (!md5_only) {
    bench_encode_parse(budget, 0);
    bench_encode_parse(budget, 1);
  }
  bench_md5(budget * 1.5);
  return 0;
}
